/*
 * Splits the range into near-equal blocks, runs the first on the caller's thread and the others on
 * new ones, and holds back a block's exception until all threads are joined.
 */
#include "restorer/parallel_for.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

void parallelFor(int count, int minimumBlock, const std::function<void(int begin, int end)>& body)
{
    if (count <= 0)
        return;
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Rounding down keeps split blocks at least minimumBlock long: 100000 items with a minimum of
    // 16384 give at most 6.
    const int blocks = std::max(1, std::min({hardware, 16, count / std::max(minimumBlock, 1)}));
    // Multiplying in 64 bits avoids overflow; 10 items in 3 blocks start at 0, 3 and 6.
    const auto blockStart = [&](int b)
    { return static_cast<int>(static_cast<long long>(count) * b / blocks); };
    if (blocks == 1)
    {
        body(0, count);
        return;
    }

    std::mutex failureLock;
    std::exception_ptr failure;
    const auto runBlock = [&](int begin, int end)
    {
        try
        {
            body(begin, end);
        }
        catch (...)
        {
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure)
                failure = std::current_exception();
        }
    };

    std::vector<std::thread> workers;
    int firstUnstarted = blocks;
    try
    {
        workers.reserve(static_cast<std::size_t>(blocks - 1));
        for (int b = 1; b < blocks; ++b)
        {
            workers.emplace_back(runBlock, blockStart(b), blockStart(b + 1));
            firstUnstarted = b + 1;
        }
    }
    catch (const std::exception&)
    {
        // No more threads to be had: the caller's thread takes the remaining blocks.
        firstUnstarted = static_cast<int>(workers.size()) + 1;
    }
    runBlock(blockStart(0), blockStart(1));
    if (firstUnstarted < blocks)
        runBlock(blockStart(firstUnstarted), blockStart(blocks));
    // Joining comes before the rethrow because workers use this call's locals, and destroying a
    // joinable thread would terminate the program; failure can then be read without the lock.
    for (auto& worker : workers)
        worker.join();
    if (failure)
        std::rethrow_exception(failure);
}
