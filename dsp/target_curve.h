#pragma once

#include <vector>

// One point of a target curve: a frequency in Hz (above 0) and a gain in dB.
struct TargetCurvePoint
{
    double frequencyHz = 0.0;
    double gainDb = 0.0;
};

// Gain points in ascending order of frequency. Empty means 0 dB everywhere.
using TargetCurve = std::vector<TargetCurvePoint>;

// The curve's gain at frequencyHz: linear in log2 frequency between points, held at the
// first point's gain below it and the last point's gain above it.
double targetCurveGainDb(const TargetCurve& curve, double frequencyHz);
