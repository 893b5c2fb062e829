#pragma once

#include <functional>

// Progress of a long offline operation, from 0 to 1; returning false cancels it, after
// which the operation returns an empty vector.
using ProgressCallback = std::function<bool(float)>;
