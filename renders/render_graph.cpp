/*
 * Schedules dependent tasks over a set of workers that share one mutex and one condition variable.
 * addReport and addTask fill the graph, then run lets each worker claim the first ready task in
 * priority order, do its work unlocked and release whatever waited on it. Reports pass through a
 * single counter, nextReport, which also opens gates. Claims and due flags stay set afterwards, so
 * a graph serves for one run.
 */
#include "renders/render_graph.h"

#include "dsp/parallel_for.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>

RenderGraph::Id RenderGraph::addReport(float value, bool mayCancel)
{
    reports.push_back({value, mayCancel});
    return static_cast<Id>(reports.size() - 1);
}

RenderGraph::Id RenderGraph::addTask(int priority, std::function<void()> work, TaskOptions options)
{
    const Id id = static_cast<Id>(tasks.size());
    Task task{priority, std::move(work), std::move(options), {}, 0, false, false};
    // An id listed twice in after is counted twice here and entered twice in dependents, so the
    // count still comes down to 0.
    task.waitingFor = static_cast<int>(task.options.after.size());
    // The ids must belong to tasks already added, since their entries are indexed at once; this
    // also rules out cycles through after.
    for (const Id before : task.options.after)
        tasks[static_cast<std::size_t>(before)].dependents.push_back(id);
    tasks.push_back(std::move(task));
    return id;
}

void RenderGraph::setGroupLimit(int group, int limit)
{
    if (group < 0)
        return;
    // Groups skipped over by the resize get -1, which means no limit, as does any negative limit.
    if (groupLimits.size() <= static_cast<std::size_t>(group))
        groupLimits.resize(static_cast<std::size_t>(group) + 1, -1);
    groupLimits[static_cast<std::size_t>(group)] = limit;
}

bool RenderGraph::run(const ProgressCallback& progress)
{
    std::vector<Id> order(tasks.size());
    std::iota(order.begin(), order.end(), 0);
    // The sort must be stable, so that equal priorities keep their order of addition.
    std::stable_sort(order.begin(), order.end(),
                     [&](Id a, Id b) {
                         return tasks[static_cast<std::size_t>(a)].priority <
                                tasks[static_cast<std::size_t>(b)].priority;
                     });

    std::mutex lock;
    std::condition_variable changed;
    std::size_t nextReport = 0;
    std::size_t finished = 0;
    int running = 0;
    bool stopped = false;
    bool cancelled = false;
    std::exception_ptr failure;
    std::vector<int> groupRunning(groupLimits.size(), 0);
    // Gives -1 for a task without a limited group, so the callers skip the counting for it.
    const auto groupOf = [&](const Task& t)
    {
        const int g = t.options.group;
        return g >= 0 && static_cast<std::size_t>(g) < groupLimits.size() && groupLimits[static_cast<std::size_t>(g)] >= 0
                   ? g
                   : -1;
    };

    // A report counts as answered once its callback has returned, because nextReport moves on
    // after the call.
    auto answered = [&](Id report)
    { return report == none || static_cast<std::size_t>(report) < nextReport; };
    // Issues the due reports in order; called with the lock held. A callback that throws stops
    // the graph there and then, before another thread can see it half-stopped.
    auto issueDue = [&]
    {
        while (!stopped && nextReport < reports.size() && reports[nextReport].due)
        {
            const Report& r = reports[nextReport];
            bool answer = true;
            try
            {
                // The lock is held during the callback, so no worker can claim or finish a task
                // until it returns.
                answer = progress(r.value);
            }
            catch (...)
            {
                if (!failure)
                    failure = std::current_exception();
                stopped = true;
                changed.notify_all();
                return;
            }
            ++nextReport;
            // A false answer to a report that may not cancel is ignored.
            if (r.mayCancel && !answer)
            {
                stopped = true;
                cancelled = true;
            }
        }
    };
    auto claimable = [&](const Task& t)
    {
        if (t.claimed || t.waitingFor > 0 || !answered(t.options.gate))
            return false;
        const int g = groupOf(t);
        if (g >= 0 && groupRunning[static_cast<std::size_t>(g)] >= groupLimits[static_cast<std::size_t>(g)])
            return false;
        // With announceFirst the task needs a valid announce id: none would never equal
        // nextReport, and the task could not be claimed.
        return !t.options.announceFirst || static_cast<std::size_t>(t.options.announce) == nextReport;
    };

    auto worker = [&]
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;)
        {
            // An empty graph also ends here, before any report is issued.
            if (stopped || finished == tasks.size())
                return;
            Id pick = none;
            for (const Id id : order)
                if (claimable(tasks[static_cast<std::size_t>(id)]))
                {
                    pick = id;
                    break;
                }
            if (pick == none)
            {
                // With nothing ready and nothing running, no later event could free a task, so
                // waiting would last forever. A group limit of 0 or a gate on a report that never
                // falls due leads here.
                if (running == 0)
                    throw std::logic_error("render tasks wait on each other");
                changed.wait(guard);
                continue;
            }
            Task& task = tasks[static_cast<std::size_t>(pick)];
            task.claimed = true;
            if (task.options.announce != none)
                reports[static_cast<std::size_t>(task.options.announce)].due = true;
            issueDue();
            // The announcement itself may have been answered false, in which case the claimed task
            // never starts.
            if (stopped)
            {
                changed.notify_all();
                return;
            }
            ++running;
            const int g = groupOf(task);
            if (g >= 0)
                ++groupRunning[static_cast<std::size_t>(g)];
            // The work runs unlocked so that other workers can claim tasks meanwhile; the counters
            // are touched again only after relocking.
            guard.unlock();
            task.work();
            guard.lock();
            --running;
            if (g >= 0)
                --groupRunning[static_cast<std::size_t>(g)];
            task.done = true;
            ++finished;
            for (const Id d : task.dependents)
                --tasks[static_cast<std::size_t>(d)].waitingFor;
            if (task.options.whenDone != none)
                reports[static_cast<std::size_t>(task.options.whenDone)].due = true;
            issueDue();
            // A finished task may have freed dependents, a group slot or a gate, or have been the
            // last one, so all the sleepers must look again.
            changed.notify_all();
        }
    };

    // More workers than tasks would have nothing to do; the lower bound of 1 covers an empty
    // graph.
    const int workers = std::max(1, std::min(offlineThreadCount(), static_cast<int>(tasks.size())));
    parallelFor(workers, 1,
                [&](int begin, int end)
                {
                    for (int w = begin; w < end; ++w)
                    {
                        try
                        {
                            worker();
                        }
                        catch (...)
                        {
                            // Unwinding has already released the worker's own lock, so locking
                            // here cannot deadlock. The first exception is kept and later ones are
                            // dropped.
                            const std::lock_guard<std::mutex> guard(lock);
                            if (!failure)
                                failure = std::current_exception();
                            stopped = true;
                            changed.notify_all();
                        }
                    }
                });
    // A failure outranks a cancellation: the caller gets the exception even if a report was also
    // answered false.
    if (failure)
        std::rethrow_exception(failure);
    return !cancelled;
}
