/*
 * Sorts the by-value copy and reads a fractional rank from it; the percent version handles empty
 * input first.
 */
#include "dsp/percentile.h"

#include <algorithm>
#include <cmath>
#include <utility>

double interpolatedPercentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const std::size_t last = values.size() - 1;
    const double pos = static_cast<double>(last) * fraction;
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    // The cap lets fraction 1 read the last value; 10, 20, 40, 50 at 0.5 give pos 1.5, hence 30.
    const std::size_t hi = std::min(lo + 1, last);
    return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    return interpolatedPercentile(std::move(values), p / 100.0);
}
