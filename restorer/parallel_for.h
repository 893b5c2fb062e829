#pragma once

#include <cstddef>
#include <functional>

// Worker threads the offline stages use by default: the hardware's threads, at most 8.
int offlineThreadCount();

// Splits [0, count) into at most `threads` contiguous ranges of near-equal size and runs
// body(begin, end) on each, one range on the calling thread and the rest on new threads.
// Returns when every range is done; the first exception thrown by a range is rethrown.
// The split depends only on count and threads, so a body that writes disjoint outputs gives
// the same result for any thread count.
void parallelFor(std::size_t count, int threads, const std::function<void(std::size_t, std::size_t)>& body);
