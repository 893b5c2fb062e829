#pragma once

#include <functional>

// Runs body(begin, end) over contiguous blocks that together cover [0, count), on up to
// one thread per core (the caller's thread included), each block at least minimumBlock
// long. Returns when every block is done; rethrows the first exception a block threw.
// Blocks must be independent, so results do not depend on how the range was split.
void parallelFor(int count, int minimumBlock, const std::function<void(int begin, int end)>& body);
