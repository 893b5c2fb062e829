/*
 * Checks the scheduling rules of the render graph: report order, cancellation, exceptions and
 * group limits. Each test adds reports and tasks with their options, calls run with a progress
 * callback, and inspects what was recorded once run has returned or thrown. Tasks can overlap, so
 * they record through a locked log or atomics, and the checks rely on order and counts instead of
 * timing.
 */
#include "renders/render_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
struct Log
{
    std::mutex guard;
    std::vector<int> events; // task ids as they start, report values * 100 as negative numbers
    // Locked because tasks and the progress callback can append at the same time. The position in
    // events is then one common order for starts and reports.
    void add(int e)
    {
        const std::lock_guard<std::mutex> lock(guard);
        events.push_back(e);
    }
};

// Keeps a task running long enough for others to overlap it, so that a broken ordering or limit
// has a chance to show.
void shortPause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
} // namespace

TEST(RenderGraph, ReportsGoOutInOrderAndAnnouncementsPrecedeTheirTasks)
{
    // Four announced tasks (reports 0..3, each announced before it starts), a task after all
    // of them whose end makes report 4 due, and a task that starts ahead of its report 5.
    RenderGraph graph;
    Log log;
    std::vector<RenderGraph::Id> reports;
    for (int i = 0; i < 6; ++i)
        reports.push_back(graph.addReport(static_cast<float>(i), true));
    std::vector<RenderGraph::Id> announced;
    for (int i = 0; i < 4; ++i)
    {
        RenderGraph::TaskOptions options;
        options.announce = reports[static_cast<std::size_t>(i)];
        options.announceFirst = true;
        // i is captured by value because the task runs after the loop has ended; log is captured
        // by reference and outlives run.
        announced.push_back(graph.addTask(
            1,
            [&log, i]
            {
                log.add(10 + i);
                shortPause();
            },
            options));
    }
    RenderGraph::TaskOptions after;
    after.after = announced;
    // Report 4 falls due only when this task has ended, and the task itself waits for all four
    // announced ones.
    after.whenDone = reports[4];
    graph.addTask(
        0, [&log] { log.add(20); }, after);
    RenderGraph::TaskOptions early;
    // announceFirst is left unset, so this task may start before report 5 goes out, and no check
    // ties the two together.
    early.announce = reports[5];
    graph.addTask(
        2, [&log] { log.add(30); }, early);

    const ProgressCallback progress = [&log](float p)
    {
        // Report p is stored as -p - 1, so report 0 becomes -1 and stays distinct from the
        // positive task ids.
        log.add(-static_cast<int>(p) - 1);
        return true;
    };
    ASSERT_TRUE(graph.run(progress));

    std::vector<int> reportOrder;
    std::size_t positionOf[6] = {};
    for (std::size_t k = 0; k < log.events.size(); ++k)
        if (log.events[k] < 0)
        {
            // Filled by order of arrival, so entry n is the position of report n only if the
            // reports came in order, which the check on reportOrder establishes.
            positionOf[reportOrder.size()] = k;
            reportOrder.push_back(-log.events[k] - 1);
        }
    EXPECT_EQ(reportOrder, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (std::size_t k = 0; k < log.events.size(); ++k)
    {
        const int e = log.events[k];
        // Ids 10 to 13 belong to reports 0 to 3: task 12 must come after the position of report 2.
        if (e >= 10 && e < 14)
            EXPECT_LT(positionOf[e - 10], k) << "task " << e << " started before its report";
        if (e == 20)
            EXPECT_GT(positionOf[4], k) << "report 4 went out before its task ended";
    }
}

TEST(RenderGraph, AFalseAnswerStopsWhatHasNotStarted)
{
    for (const int falseAt : {0, 2})
    {
        RenderGraph graph;
        std::atomic<int> ran{0};
        std::vector<RenderGraph::Id> reports;
        for (int i = 0; i < 5; ++i)
            reports.push_back(graph.addReport(static_cast<float>(i), true));
        for (int i = 0; i < 5; ++i)
        {
            RenderGraph::TaskOptions options;
            options.announce = reports[static_cast<std::size_t>(i)];
            options.announceFirst = true;
            graph.addTask(
                0, [&ran] { ++ran; }, options);
        }
        // Gated on the first answer: never starts when that answer is false.
        RenderGraph::TaskOptions gated;
        gated.gate = reports[0];
        std::atomic<bool> gatedRan{false};
        graph.addTask(
            1, [&gatedRan] { gatedRan = true; }, gated);

        std::vector<float> seen;
        const ProgressCallback progress = [&](float p)
        {
            seen.push_back(p);
            // With falseAt 2 the answers are true, true, false: tasks 0 and 1 run, the rest do
            // not, and three reports are seen.
            return static_cast<int>(p) != falseAt;
        };
        EXPECT_FALSE(graph.run(progress));
        EXPECT_EQ(ran.load(), falseAt) << "tasks announced after the false answer ran";
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(falseAt) + 1);
        // Checked only when the first answer is false. With falseAt 2 the gate opens, and whether
        // the task starts before the stop depends on timing.
        if (falseAt == 0)
            EXPECT_FALSE(gatedRan.load());
    }
}

TEST(RenderGraph, ATaskExceptionReachesTheCaller)
{
    RenderGraph graph;
    const RenderGraph::Id first = graph.addTask(0, [] { throw std::runtime_error("broken stage"); });
    std::atomic<bool> laterRan{false};
    // Depends on the task that throws, so it must never start.
    graph.addTask(0, [&laterRan] { laterRan = true; }, {{first}});
    const ProgressCallback progress = [](float) { return true; };
    // The exception has to leave run on the calling thread with its type intact.
    EXPECT_THROW(graph.run(progress), std::runtime_error);
    EXPECT_FALSE(laterRan.load());
}

TEST(RenderGraph, AGroupRunsAtMostItsLimitAtOnce)
{
    // Twelve grouped tasks beside six others: never more than the limit of the group run at
    // once, and every task runs. A limit of one serialises the group.
    for (const int limit : {1, 2})
    {
        RenderGraph graph;
        graph.setGroupLimit(3, limit);
        std::atomic<int> inGroup{0}, mostInGroup{0}, ran{0};
        for (int i = 0; i < 18; ++i)
        {
            RenderGraph::TaskOptions options;
            // Two of every three tasks are grouped, 12 of 18; the others get group -1, which
            // stands for no group.
            const bool grouped = i % 3 != 2;
            options.group = grouped ? 3 : -1;
            graph.addTask(
                0,
                [&, grouped]
                {
                    if (grouped)
                    {
                        const int now = ++inGroup;
                        int seen = mostInGroup.load();
                        // Raises the recorded maximum without a lock. A failed exchange reloads
                        // seen, so the loop ends once this count is stored or another thread has
                        // stored one at least as high.
                        while (now > seen && !mostInGroup.compare_exchange_weak(seen, now))
                        {
                        }
                    }
                    shortPause();
                    if (grouped)
                        --inGroup;
                    ++ran;
                },
                options);
        }
        const ProgressCallback progress = [](float) { return true; };
        EXPECT_TRUE(graph.run(progress));
        EXPECT_EQ(ran.load(), 18) << "limit " << limit;
        // Only an upper bound, because scheduling may never bring two grouped tasks together. The
        // lower bound shows that the counting took place, and with limit 1 the two together demand
        // exactly 1.
        EXPECT_LE(mostInGroup.load(), limit);
        EXPECT_GE(mostInGroup.load(), 1);
    }
}
