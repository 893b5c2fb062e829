#include "restorer/parallel_for.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

int offlineThreadCount()
{
    const unsigned hardware = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hardware, 1u, 8u));
}

void parallelFor(std::size_t count, int threads, const std::function<void(std::size_t, std::size_t)>& body)
{
    if (count == 0)
        return;
    const std::size_t ranges = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1)));
    if (ranges == 1)
    {
        body(0, count);
        return;
    }

    std::vector<std::exception_ptr> errors(ranges);
    auto runRange = [&](std::size_t r)
    {
        try
        {
            body(count * r / ranges, count * (r + 1) / ranges);
        }
        catch (...)
        {
            errors[r] = std::current_exception();
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(ranges - 1);
    try
    {
        for (std::size_t r = 1; r < ranges; ++r)
            workers.emplace_back(runRange, r);
    }
    catch (...)
    {
        // Could not start every worker: finish the ranges of those that did start.
        for (auto& w : workers)
            w.join();
        throw;
    }
    runRange(0);
    for (auto& w : workers)
        w.join();

    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}
