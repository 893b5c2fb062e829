/*
 * Exercises parallelFor, PoolTask and ShareLentOut on real threads, checking coverage of the
 * range, the thread budget, exceptions and nesting. Tests that change the thread count first take
 * a ThreadCountGuard, because the count is shared state that outlives a test. Concurrency is
 * measured by having blocks call a probe that sleeps briefly and records the highest overlap. That
 * peak is compared with the budget set by setOfflineThreadCount. Later tests use flags, locks and
 * sleeps to force a particular order between tasks.
 */
#include "dsp/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
// Restores the pool's thread count when a test ends.
struct ThreadCountGuard
{
    // The count is read when the guard is constructed, so the guard must come before the test's
    // first setOfflineThreadCount; declared after it, it would restore the test's own value.
    int saved = offlineThreadCount();
    ~ThreadCountGuard() { setOfflineThreadCount(saved); }
};

// Counts how many blocks run at the same moment.
struct ConcurrencyProbe
{
    std::atomic<int> running{0};
    // Highest value that running has reached; it never falls, so it can be read after the work has
    // ended.
    std::atomic<int> most{0};
    void enter()
    {
        const int now = ++running;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // this thread's value is stored or another thread has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now))
        {
        }
        // Holds the slot for 2 ms so that blocks on other threads overlap this one; without the
        // pause they could finish one after another and the peak would stay at 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
    }
};
} // namespace

TEST(ParallelFor, CoversTheRangeOnceInContiguousBlocks)
{
    for (const int count : {1, 7, 100, 12345})
    {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        parallelFor(count, 3,
                    [&](int begin, int end)
                    {
                        // Inside the lambda a failed ASSERT leaves only this block, and the hit
                        // counts below then show the indices it skipped.
                        ASSERT_LT(begin, end);
                        for (int i = begin; i < end; ++i)
                            ++hits[static_cast<std::size_t>(i)];
                    });
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << "count " << count << " index " << i;
    }
    parallelFor(0, 1, [](int, int) { FAIL() << "an empty range runs no block"; });
}

TEST(ParallelFor, NeverRunsMoreBlocksAtOnceThanTheBudgetAcrossCallers)
{
    ThreadCountGuard guard;
    setOfflineThreadCount(3);
    EXPECT_EQ(offlineThreadCount(), 3);
    ConcurrencyProbe probe;
    std::vector<std::thread> callers;
    // Four callers with a budget of three: if each call had a budget of its own, the peak could go
    // above 3.
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] { parallelFor(64, 1, [&](int begin, int end) {
                                      for (int i = begin; i < end; ++i)
                                          probe.enter();
                                  }); });
    for (auto& t : callers)
        t.join();
    EXPECT_GE(probe.most.load(), 2);
    EXPECT_LE(probe.most.load(), 3);

    // A request for zero threads reads back as one, so the budget never drops to nothing.
    setOfflineThreadCount(0);
    EXPECT_EQ(offlineThreadCount(), 1);
}

TEST(ParallelFor, RethrowsABlocksExceptionAndStaysUsable)
{
    EXPECT_THROW(parallelFor(1000, 1,
                             [](int begin, int end)
                             {
                                 // Blocks do not overlap, so exactly one of them holds index 500
                                 // and throws, however the range is split.
                                 if (begin <= 500 && 500 < end)
                                     throw std::runtime_error("block failed");
                             }),
                 std::runtime_error);
    // A second call after the failure shows that the exception left no block or share of the
    // budget behind.
    std::atomic<int> total{0};
    parallelFor(1000, 1, [&](int begin, int end) { total += end - begin; });
    EXPECT_EQ(total.load(), 1000);
}

TEST(ParallelFor, NestedCallsCoverTheirRangesWithoutDeadlock)
{
    ThreadCountGuard guard;
    for (const int threads : {1, 2, 6})
    {
        // With one thread the outer block already takes the whole budget, so a nested call that
        // merely waited for other threads would hang here.
        setOfflineThreadCount(threads);
        std::atomic<long> total{0};
        parallelFor(16, 1,
                    [&](int begin, int end)
                    {
                        for (int i = begin; i < end; ++i)
                            parallelFor(100, 1,
                                        [&](int b, int e)
                                        {
                                            // A third level, as a stage inside a chunk inside a job.
                                            parallelFor(e - b, 1, [&](int bb, int ee) { total += ee - bb; });
                                        });
                    });
        // 16 outer indices times 100 inner ones, with the third level adding up the length of each
        // inner block.
        EXPECT_EQ(total.load(), 1600) << threads << " threads";
    }
}

TEST(ParallelFor, NestedCallsShareTheirBlocksWithIdleThreadsWithinTheBudget)
{
    // Two outer blocks, each splitting 64 slow inner blocks: idle pool threads join in, yet no
    // more inner blocks run at once than the budget allows.
    ThreadCountGuard guard;
    // The two outer blocks account for at most two threads, so a peak of 3 under a budget of six
    // needs a further thread to have joined the inner work.
    const struct
    {
        int threads;
        int leastAtOnce; // inner blocks seen running together
    } cases[] = {{1, 1}, {2, 2}, {6, 3}};
    for (const auto& c : cases)
    {
        setOfflineThreadCount(c.threads);
        ConcurrencyProbe probe;
        std::atomic<int> inner{0};
        parallelFor(2, 1,
                    [&](int begin, int end)
                    {
                        for (int i = begin; i < end; ++i)
                            parallelFor(64, 1,
                                        [&](int b, int e)
                                        {
                                            for (int k = b; k < e; ++k)
                                            {
                                                probe.enter();
                                                ++inner;
                                            }
                                        });
                    });
        EXPECT_EQ(inner.load(), 128) << c.threads << " threads";
        EXPECT_GE(probe.most.load(), c.leastAtOnce) << c.threads << " threads";
        EXPECT_LE(probe.most.load(), c.threads) << c.threads << " threads";
    }
}

TEST(PoolTask, RunsBesideTheCallerAndPassesItsFailureOn)
{
    ThreadCountGuard guard;
    setOfflineThreadCount(2);
    // Needs no lock: the task writes it and the test reads it only after wait has returned.
    std::thread::id ranOn;
    PoolTask task([&] { ranOn = std::this_thread::get_id(); });
    task.wait();
    EXPECT_NE(ranOn, std::thread::id());

    PoolTask failing([] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(failing.wait(), std::runtime_error);
    EXPECT_THROW(failing.wait(), std::runtime_error) << "the failure stays with the task";
    {
        PoolTask droppedFailure([] { throw std::runtime_error("not waited for"); });
    } // the destructor waits or withdraws it, and throws nothing
}

TEST(PoolTask, AWaiterRunsATaskNoPoolThreadHasTakenAndADroppedOneNeverRuns)
{
    ThreadCountGuard guard;
    setOfflineThreadCount(1);
    // Occupy the only share of the budget until released.
    std::mutex gate;
    std::condition_variable opened;
    // Both flags are guarded by gate and share one condition variable, so each wait tests its own
    // predicate and ignores a wake-up meant for the other.
    bool open = false, occupied = false;
    PoolTask occupier(
        [&]
        {
            std::unique_lock<std::mutex> lock(gate);
            occupied = true;
            opened.notify_all();
            // Waiting releases gate, which lets the test thread and later the opener lock it,
            // while the task itself goes on running and keeps its share.
            opened.wait(lock, [&] { return open; });
        });
    {
        // Goes on only once the occupier is running; otherwise the tasks below could find the
        // share free and start at once.
        std::unique_lock<std::mutex> lock(gate);
        opened.wait(lock, [&] { return occupied; });
    }
    std::atomic<bool> droppedRan{false};
    {
        // Goes out of scope while the share is still taken and before the opener exists, so a
        // destructor that waited for the task to run would never return.
        PoolTask dropped([&] { droppedRan = true; });
    }
    std::thread::id ranOn;
    // A plain long, not an atomic: the sum relies on the budget of one running these blocks one at
    // a time.
    long nested = 0;
    PoolTask queued(
        [&]
        {
            ranOn = std::this_thread::get_id();
            parallelFor(1000, 1, [&](int b, int e) { nested += e - b; });
        });
    std::thread opener(
        [&]
        {
            // The pause gives queued.wait() time to begin while the share is still occupied.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::lock_guard<std::mutex> lock(gate);
            open = true;
            opened.notify_all();
        });
    queued.wait(); // waits for the share, then runs it here or sees the freed thread run it
    opener.join();
    occupier.wait();
    EXPECT_FALSE(droppedRan.load());
    // A default id means no thread, so a different value proves that the task ran.
    EXPECT_NE(ranOn, std::thread::id());
    EXPECT_EQ(nested, 1000);
}

TEST(PoolTask, TasksTakingTurnsAtALockWhileNestingFinishAtAnyPoolSize)
{
    // As chunks of the model pass do: each task shares out work, takes a lock, shares out more.
    ThreadCountGuard guard;
    for (const int threads : {1, 2, 6})
    {
        setOfflineThreadCount(threads);
        std::mutex turn;
        std::atomic<long> total{0};
        ConcurrencyProbe probe;
        std::vector<PoolTask> tasks;
        for (int t = 0; t < 4; ++t)
            tasks.emplace_back(
                [&]
                {
                    parallelFor(32, 1, [&](int b, int e) { total += e - b; });
                    {
                        // The lock is held across a nested call. A thread that helps out while
                        // that call waits must not pick up another of these tasks, since it would
                        // then lock a std::mutex it already owns.
                        const std::lock_guard<std::mutex> lock(turn);
                        parallelFor(8, 1, [&](int b, int e) {
                            for (int k = b; k < e; ++k)
                                probe.enter();
                        });
                    }
                    parallelFor(32, 1, [&](int b, int e) { total += e - b; });
                });
        for (auto& task : tasks)
            task.wait();
        // Each of the four tasks adds 32 before the lock and 32 after it, 256 together.
        EXPECT_EQ(total.load(), 4 * 64) << threads << " threads";
        EXPECT_LE(probe.most.load(), threads) << threads << " threads";
    }
}

TEST(ShareLentOut, AThreadWaitingOnALockLeavesItsShareToTheHolder)
{
    // Two tasks on a budget of two: the first holds a lock while it splits slow work, the second
    // waits for that lock. Lending the waiter's share lets the holder's blocks run two at once,
    // and the two never exceed the budget.
    ThreadCountGuard guard;
    setOfflineThreadCount(2);
    std::mutex turn;
    std::atomic<bool> holding{false}, waiterStarted{false}, afterTurn{false};
    ConcurrencyProbe probe;
    PoolTask holder(
        [&]
        {
            // Takes the lock only after the other task has started, so both shares of the budget
            // are in use when the slow work begins.
            while (!waiterStarted.load())
                std::this_thread::yield();
            const std::lock_guard<std::mutex> lock(turn);
            holding = true;
            parallelFor(64, 1, [&](int b, int e) {
                for (int k = b; k < e; ++k)
                    probe.enter();
            });
        });
    PoolTask waiter(
        [&]
        {
            waiterStarted = true;
            while (!holding.load())
                std::this_thread::yield();
            // Tries first, so the share is lent only when the thread would really block.
            std::unique_lock<std::mutex> lock(turn, std::try_to_lock);
            if (!lock.owns_lock())
            {
                // Lives just as long as the blocking lock call: the share is lent before the wait
                // and the loan ends at the closing brace, when the lock is already held.
                const ShareLentOut waiting;
                lock.lock();
            }
            afterTurn = true;
        });
    holder.wait();
    waiter.wait();
    // The blocks run while the holder has the lock, so the second one at a time can come only from
    // the share that the waiter lent.
    EXPECT_EQ(probe.most.load(), 2);
    EXPECT_TRUE(afterTurn.load());

    // Outside a block it lends nothing and changes nothing.
    {
        const ShareLentOut nothing;
        std::atomic<int> total{0};
        parallelFor(100, 1, [&](int b, int e) { total += e - b; });
        EXPECT_EQ(total.load(), 100);
    }
}
