#include "dsp/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
int defaultThreadCount()
{
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(hardware - 2, 2, 8);
}

thread_local bool onPoolThread = false;

// One job of parallelFor: its blocks are claimed in order by the pool's threads.
struct Job
{
    const std::function<void(int, int)>* body = nullptr;
    int count = 0;
    int blocks = 0;
    int nextBlock = 0;
    int unfinished = 0;
    std::exception_ptr failure;
    std::condition_variable finished;

    int blockStart(int b) const { return static_cast<int>(static_cast<long long>(count) * b / blocks); }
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
        threadLimit.store(std::max(threads, 1));
        wake.notify_all();
    }

    // Runs the job on the pool and waits for it; false if the pool has no thread to run it.
    bool run(Job& job)
    {
        std::unique_lock<std::mutex> guard(lock);
        growTo(std::min(job.blocks, limit()));
        if (threads.empty())
            return false;
        queue.push_back(&job);
        guard.unlock();
        wake.notify_all();
        guard.lock();
        job.finished.wait(guard, [&] { return job.unfinished == 0; });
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

    void work()
    {
        onPoolThread = true;
        std::unique_lock<std::mutex> guard(lock);
        for (;;)
        {
            wake.wait(guard, [&] { return stopping || (!queue.empty() && active < limit()); });
            if (stopping)
                return;
            Job& job = *queue.front();
            const int b = job.nextBlock++;
            if (job.nextBlock == job.blocks)
                queue.pop_front();
            ++active;
            guard.unlock();
            std::exception_ptr failure;
            try
            {
                (*job.body)(job.blockStart(b), job.blockStart(b + 1));
            }
            catch (...)
            {
                failure = std::current_exception();
            }
            guard.lock();
            --active;
            if (failure && !job.failure)
                job.failure = failure;
            if (--job.unfinished == 0)
                job.finished.notify_all();
            if (!queue.empty())
                wake.notify_one();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job*> queue;
    std::vector<std::thread> threads;
    std::atomic<int> threadLimit{defaultThreadCount()};
    int active = 0;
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
    if (blocks == 1 || onPoolThread)
    {
        body(0, count);
        return;
    }

    Job job;
    job.body = &body;
    job.count = count;
    job.blocks = blocks;
    job.unfinished = blocks;
    if (!p.run(job))
    {
        body(0, count);
        return;
    }
    if (job.failure)
        std::rethrow_exception(job.failure);
}
