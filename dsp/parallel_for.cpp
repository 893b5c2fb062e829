#include "dsp/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace
{
int defaultThreadCount()
{
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(hardware - 2, 2, 8);
}

// True while this thread runs a block or a task and so holds one share of the budget.
thread_local bool holdsShare = false;

// One job of the pool: the blocks of a parallelFor call, or a PoolTask as a single block.
// Blocks are claimed in order, by pool threads and by the job's own caller.
struct Job
{
    const std::function<void(int, int)>* body = nullptr;
    std::function<void()> task;
    int count = 0;
    int blocks = 0;
    int nextBlock = 0;
    int unfinished = 0;
    std::exception_ptr failure;
    std::condition_variable finished;

    int blockStart(int b) const { return static_cast<int>(static_cast<long long>(count) * b / blocks); }

    std::exception_ptr runBlock(int b) noexcept
    {
        try
        {
            if (body != nullptr)
                (*body)(blockStart(b), blockStart(b + 1));
            else
                task();
        }
        catch (...)
        {
            return std::current_exception();
        }
        return nullptr;
    }
};

class Pool
{
  public:
    ~Pool()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads)
            t.join();
    }

    int limit() const { return threadLimit.load(); }
    void setLimit(int threads)
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            threadLimit.store(std::max(threads, 1));
        }
        wake.notify_all();
        shareFreed.notify_all();
    }

    // Queues the job for the pool's threads (first in line when the caller works on it too);
    // false if the pool has no thread to run it.
    bool submit(Job& job, bool first)
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            // One thread per share, tasks and several callers' blocks running side by side; a
            // thread that lent its share out sleeps, and another stands in for it.
            growTo(limit() + lentShares);
            if (threads.empty())
                return false;
            if (first)
                queue.push_front(&job);
            else
                queue.push_back(&job);
        }
        wake.notify_all();
        return true;
    }

    // Claims the job's next block for the calling thread; -1 when every block is taken.
    int claim(Job& job)
    {
        const std::lock_guard<std::mutex> guard(lock);
        return claimLocked(job);
    }

    // Runs blocks of the job on the calling thread, which holds its share of the budget,
    // until none is left, then waits for the blocks other threads took.
    void help(Job& job)
    {
        for (int b = claim(job); b >= 0; b = claim(job))
            runClaimed(job, b);
        waitFor(job);
    }

    void runClaimed(Job& job, int b) { finish(job, job.runBlock(b)); }

    // For a thread that holds no share: claims the job's next block together with a share of
    // the budget as soon as one is free, unless a pool thread takes the block first; -1 then.
    int claimWithShare(Job& job)
    {
        std::unique_lock<std::mutex> guard(lock);
        shareFreed.wait(guard, [&] { return job.nextBlock >= job.blocks || active < limit(); });
        const int b = claimLocked(job);
        if (b >= 0)
            ++active;
        return b;
    }

    // Runs a block claimed with claimWithShare and gives the share back.
    void runWithShare(Job& job, int b)
    {
        holdsShare = true;
        std::exception_ptr failure = job.runBlock(b);
        holdsShare = false;
        {
            const std::lock_guard<std::mutex> guard(lock);
            --active;
        }
        shareFreed.notify_all();
        wake.notify_one();
        finish(job, failure);
    }

    void lendShare()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            --active;
            ++lentShares;
            if (!queue.empty())
                growTo(limit() + lentShares);
        }
        shareFreed.notify_all();
        wake.notify_one();
    }

    void takeShareBack()
    {
        const std::lock_guard<std::mutex> guard(lock);
        ++active;
        --lentShares;
    }

    void waitFor(Job& job)
    {
        std::unique_lock<std::mutex> guard(lock);
        job.finished.wait(guard, [&] { return job.unfinished == 0; });
    }

    // Takes a job that no thread has started out of the queue; false if one has.
    bool withdraw(Job& job)
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (job.nextBlock > 0)
            return false;
        dequeue(job);
        job.nextBlock = job.blocks;
        job.unfinished = 0;
        return true;
    }

  private:
    void growTo(int wanted)
    {
        while (static_cast<int>(threads.size()) < wanted)
        {
            try
            {
                threads.emplace_back([this] { work(); });
            }
            catch (const std::exception&)
            {
                return; // no more threads to be had: the ones there are share the work
            }
        }
    }

    void dequeue(Job& job)
    {
        const auto at = std::find(queue.begin(), queue.end(), &job);
        if (at != queue.end())
            queue.erase(at);
    }

    int claimLocked(Job& job)
    {
        if (job.nextBlock >= job.blocks)
            return -1;
        const int b = job.nextBlock++;
        if (job.nextBlock == job.blocks)
            dequeue(job);
        return b;
    }

    void finish(Job& job, std::exception_ptr failure)
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (failure && !job.failure)
            job.failure = std::move(failure);
        if (--job.unfinished == 0)
            job.finished.notify_all();
    }

    void work()
    {
        holdsShare = true;
        std::unique_lock<std::mutex> guard(lock);
        for (;;)
        {
            wake.wait(guard, [&] { return stopping || (!queue.empty() && active < limit()); });
            if (stopping)
                return;
            Job& job = *queue.front();
            const int b = claimLocked(job);
            ++active;
            guard.unlock();
            std::exception_ptr failure = job.runBlock(b);
            guard.lock();
            --active;
            if (failure && !job.failure)
                job.failure = std::move(failure);
            if (--job.unfinished == 0)
                job.finished.notify_all();
            shareFreed.notify_all();
            if (!queue.empty())
                wake.notify_one();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable shareFreed; // for waiters that run a task themselves
    std::deque<Job*> queue; // jobs with blocks left to claim
    std::vector<std::thread> threads;
    std::atomic<int> threadLimit{defaultThreadCount()};
    int active = 0; // threads running a block, each holding one share of the budget
    int lentShares = 0; // shares of threads sleeping in a ShareLentOut
    bool stopping = false;
};

Pool& pool()
{
    static Pool instance;
    return instance;
}
} // namespace

void setOfflineThreadCount(int threads)
{
    pool().setLimit(threads);
}

int offlineThreadCount()
{
    return pool().limit();
}

void parallelFor(int count, int minimumBlock, const std::function<void(int begin, int end)>& body)
{
    if (count <= 0)
        return;
    Pool& p = pool();
    const int blocks = std::max(1, std::min({p.limit(), 16, count / std::max(minimumBlock, 1)}));
    if (blocks == 1)
    {
        body(0, count);
        return;
    }

    Job job;
    job.body = &body;
    job.count = count;
    job.blocks = blocks;
    job.unfinished = blocks;
    if (holdsShare)
    {
        // Nested: this thread's share works through the blocks beside whatever pool threads
        // are idle, so the budget is never exceeded and a busy pool leaves it all to us.
        p.submit(job, true);
        p.help(job);
    }
    else
    {
        if (!p.submit(job, false))
        {
            body(0, count);
            return;
        }
        p.waitFor(job);
    }
    if (job.failure)
        std::rethrow_exception(job.failure);
}

struct PoolTask::State
{
    Job job;
};

PoolTask::PoolTask(std::function<void()> work) : state(std::make_unique<State>())
{
    Job& job = state->job;
    job.task = std::move(work);
    job.count = 1;
    job.blocks = 1;
    job.unfinished = 1;
    pool().submit(job, false); // without pool threads, wait() runs it
}

PoolTask::PoolTask(PoolTask&&) noexcept = default;

PoolTask::~PoolTask()
{
    if (!state)
        return;
    Pool& p = pool();
    if (!p.withdraw(state->job))
        p.waitFor(state->job);
}

void PoolTask::wait()
{
    if (!state)
        return;
    Pool& p = pool();
    Job& job = state->job;
    if (holdsShare)
    {
        if (const int b = p.claim(job); b >= 0)
            p.runClaimed(job, b);
    }
    else if (const int b = p.claimWithShare(job); b >= 0)
        p.runWithShare(job, b);
    p.waitFor(job);
    if (job.failure)
        std::rethrow_exception(job.failure);
}

ShareLentOut::ShareLentOut()
{
    if (holdsShare)
    {
        pool().lendShare();
        holdsShare = false;
        lent = true;
    }
}

ShareLentOut::~ShareLentOut()
{
    if (lent)
    {
        pool().takeShareBack();
        holdsShare = true;
    }
}
