#include "dsp/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
// Restores the pool's thread count when a test ends.
struct ThreadCountGuard
{
    int saved = offlineThreadCount();
    ~ThreadCountGuard() { setOfflineThreadCount(saved); }
};

// Counts how many blocks run at the same moment.
struct ConcurrencyProbe
{
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    void enter()
    {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now))
        {
        }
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
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] { parallelFor(64, 1, [&](int begin, int end) {
                                      for (int i = begin; i < end; ++i)
                                          probe.enter();
                                  }); });
    for (auto& t : callers)
        t.join();
    EXPECT_GE(probe.most.load(), 2);
    EXPECT_LE(probe.most.load(), 3);

    setOfflineThreadCount(0);
    EXPECT_EQ(offlineThreadCount(), 1);
}

TEST(ParallelFor, RethrowsABlocksExceptionAndStaysUsable)
{
    EXPECT_THROW(parallelFor(1000, 1,
                             [](int begin, int end)
                             {
                                 if (begin <= 500 && 500 < end)
                                     throw std::runtime_error("block failed");
                             }),
                 std::runtime_error);
    std::atomic<int> total{0};
    parallelFor(1000, 1, [&](int begin, int end) { total += end - begin; });
    EXPECT_EQ(total.load(), 1000);
}

TEST(ParallelFor, NestedCallsRunInlineWithoutDeadlock)
{
    std::atomic<long> total{0};
    parallelFor(16, 1,
                [&](int begin, int end)
                {
                    for (int i = begin; i < end; ++i)
                        parallelFor(100, 1, [&](int b, int e) { total += e - b; });
                });
    EXPECT_EQ(total.load(), 1600);
}
