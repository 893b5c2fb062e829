#pragma once

// Comparison of a fast evaluation with the direct one: every value must be finite on both
// sides and lie within 1e-7 of the direct value, or within one float step of it where the
// direct value's magnitude is 1 or more. A NaN or an infinity anywhere fails.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>

namespace close_to_direct
{
inline constexpr double absoluteTolerance = 1e-7;

// The allowed distance from a direct value: 1e-7, or the float step at its magnitude.
inline double toleranceAt(double direct)
{
    const double magnitude = std::abs(direct);
    if (!(magnitude >= 1.0))
        return absoluteTolerance;
    const float f = static_cast<float>(magnitude);
    const double step = static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity())) -
                        static_cast<double>(f);
    return std::max(absoluteTolerance, step);
}

inline bool withinTolerance(double fast, double direct)
{
    if (!std::isfinite(fast) || !std::isfinite(direct))
        return false;
    return std::abs(fast - direct) <= toleranceAt(direct);
}

// Passes when both sequences have the same length and every pair is within tolerance; the
// failure names the first offending index and the count of offenders.
template <typename Fast, typename Direct>
testing::AssertionResult matchesDirect(const Fast& fast, const Direct& direct)
{
    if (fast.size() != direct.size())
        return testing::AssertionFailure()
               << "lengths differ: " << fast.size() << " fast, " << direct.size() << " direct";
    std::size_t offenders = 0, first = 0;
    for (std::size_t i = 0; i < fast.size(); ++i)
        if (!withinTolerance(static_cast<double>(fast[i]), static_cast<double>(direct[i])))
        {
            if (offenders++ == 0)
                first = i;
        }
    if (offenders == 0)
        return testing::AssertionSuccess();
    std::ostringstream text;
    text.precision(10);
    text << offenders << " values off, first at " << first << ": fast " << static_cast<double>(fast[first])
         << ", direct " << static_cast<double>(direct[first]) << " (allowed "
         << toleranceAt(static_cast<double>(direct[first])) << ")";
    return testing::AssertionFailure() << text.str();
}

// The largest absolute difference, NaN as soon as either side holds a non-finite value or the
// lengths differ, so that any EXPECT_LT / EXPECT_GT on it fails then.
template <typename A, typename B> double maxAbsDifference(const A& a, const B& b)
{
    if (a.size() != b.size())
        return std::numeric_limits<double>::quiet_NaN();
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        const double difference = std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
        if (!std::isfinite(difference))
            return std::numeric_limits<double>::quiet_NaN();
        if (difference > worst)
            worst = difference;
    }
    return worst;
}
} // namespace close_to_direct
