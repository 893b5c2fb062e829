#pragma once

#include <functional>
#include <memory>

// Runs body(begin, end) over contiguous blocks that together cover [0, count), each block at
// least minimumBlock long, on the process-wide pool of offline threads. The caller waits
// (without spinning) until every block is done and gets the first exception a block threw.
// Blocks must be independent, so results do not depend on how the range was split. A call
// made from inside a block (or a PoolTask) works on its own blocks on that thread, within that
// block's share of the budget, while idle pool threads take the others; it then waits only for
// blocks another thread has already started, so nesting never deadlocks, even with one thread.
void parallelFor(int count, int minimumBlock, const std::function<void(int begin, int end)>& body);

// Work started on the pool beside its caller, counted in the same thread budget as the blocks
// of parallelFor, whose calls inside it share their blocks out as nested calls do. wait() (and
// the destructor) returns once the work is done; when no pool thread has taken it yet, the
// waiting thread runs it itself. wait() rethrows what the work threw; the destructor drops it.
class PoolTask
{
  public:
    explicit PoolTask(std::function<void()> work);
    ~PoolTask();
    PoolTask(PoolTask&&) noexcept;
    PoolTask& operator=(PoolTask&&) = delete;
    PoolTask(const PoolTask&) = delete;
    PoolTask& operator=(const PoolTask&) = delete;

    void wait();

    struct State;

  private:
    std::unique_ptr<State> state;
};

// While alive on a thread that runs a block or a task, hands that thread's share of the budget
// to the pool's other threads: for a block about to sleep on a lock held elsewhere. The share is
// taken back at the end without waiting, so the budget may be exceeded by such threads for as
// long as the rest of the pool takes to finish its blocks. Elsewhere it does nothing.
class ShareLentOut
{
  public:
    ShareLentOut();
    ~ShareLentOut();
    ShareLentOut(const ShareLentOut&) = delete;
    ShareLentOut& operator=(const ShareLentOut&) = delete;

  private:
    bool lent = false;
};

// The number of pool threads that may run blocks at once, across every caller of the process:
// the offline thread budget. The restore worker sets it to the count it gives the runtime;
// until then it is the hardware's thread count less 2, clamped to 2..8. Values below 1 count
// as 1.
void setOfflineThreadCount(int threads);
int offlineThreadCount();
