/*
 * Looks up a gain by a linear search for the two points around a frequency, interpolating on log2
 * of the frequencies.
 */
#include "dsp/target_curve.h"

#include <cmath>

double targetCurveGainDb(const TargetCurve& curve, double frequencyHz)
{
    if (curve.empty())
        return 0.0;
    const double x = std::log2(frequencyHz);
    if (x <= std::log2(curve.front().frequencyHz))
        return curve.front().gainDb;
    if (x >= std::log2(curve.back().frequencyHz))
        return curve.back().gainDb;
    std::size_t i = 1;
    // A numeric x lies strictly between the end points here, so the search stops by the last
    // point.
    while (std::log2(curve[i].frequencyHz) < x)
        ++i;
    const double x0 = std::log2(curve[i - 1].frequencyHz);
    const double x1 = std::log2(curve[i].frequencyHz);
    return curve[i - 1].gainDb + (x - x0) / (x1 - x0) * (curve[i].gainDb - curve[i - 1].gainDb);
}
