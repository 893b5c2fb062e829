#pragma once

#include <functional>

// Runs body(begin, end) over contiguous blocks that together cover [0, count), each block at
// least minimumBlock long, on the process-wide pool of offline threads. The caller waits
// (without spinning) until every block is done and gets the first exception a block threw.
// Blocks must be independent, so results do not depend on how the range was split. A call
// made from inside a block runs its whole range on that thread, so nesting never deadlocks.
void parallelFor(int count, int minimumBlock, const std::function<void(int begin, int end)>& body);

// The number of pool threads that may run blocks at once, across every caller of the process:
// the offline thread budget. The restore worker sets it to the count it gives the runtime;
// until then it is the hardware's thread count less 2, clamped to 2..8. Values below 1 count
// as 1.
void setOfflineThreadCount(int threads);
int offlineThreadCount();
