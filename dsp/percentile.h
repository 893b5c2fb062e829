#pragma once

#include <vector>

// The value at `fraction` (0..1) of the ascending order of values, interpolated linearly
// between neighbours: position (count - 1) * fraction. values must not be empty.
double interpolatedPercentile(std::vector<double> values, double fraction);

// The p-th percentile (p in percent, 0..100) of values, as interpolatedPercentile at p / 100;
// 0 for no values.
double percentile(std::vector<double> values, double p);
