#pragma once

#include "dsp/progress.h"

#include <functional>
#include <vector>

// How a task of a RenderGraph waits and reports; ids are those the graph returned, -1 for none.
struct RenderTaskOptions
{
    std::vector<int> after;     // tasks that must have finished
    int announce = -1;          // report made due when this task is claimed
    bool announceFirst = false; // claimable only when its announcement is the next report
    int gate = -1;              // claimable only once this report has been answered
    int whenDone = -1;          // report made due when this task has finished
    int group = -1;             // at most the group's limit of its tasks run at once
};

// A set of dependent tasks run on the offline pool, with progress reports issued strictly in
// the order they were added. A report becomes due when its task is claimed (an announcement)
// or has finished; due reports go out in order, one at a time, from whichever pool thread
// made them due. A false answer to a report that may cancel stops every task not yet started.
class RenderGraph
{
  public:
    using Id = int;
    static constexpr Id none = -1;

    using TaskOptions = RenderTaskOptions;

    Id addReport(float value, bool mayCancel);

    // Tasks are claimed by priority (lower first; ties in order of addition) among those ready.
    Id addTask(int priority, std::function<void()> work, TaskOptions options = {});

    // At most limit tasks of the group run at once (groups are small non-negative numbers).
    void setGroupLimit(int group, int limit);

    // Runs every task; false when a report was answered false (tasks already started still
    // finish). A task's exception stops the rest and is rethrown here.
    bool run(const ProgressCallback& progress);

  private:
    struct Report
    {
        float value;
        bool mayCancel;
        bool due = false;
    };
    struct Task
    {
        int priority;
        std::function<void()> work;
        TaskOptions options;
        std::vector<Id> dependents;
        int waitingFor = 0;
        bool claimed = false;
        bool done = false;
    };
    std::vector<Report> reports;
    std::vector<Task> tasks;
    std::vector<int> groupLimits;
};
