#pragma once

#include "dsp/target_curve.h"

#include <vector>

// The close-microphone target curve: (Hz, dB at full amount), 24 points in rising frequency.
const TargetCurve& proximityCurve();

// Gain in dB that the proximity filter asks for at frequency hz (fade below 55 Hz included).
double proximityGainDb(double hz, double amount);

// Linear-phase proximity EQ at 48 kHz scaled by amount (<= 0 leaves x unchanged); no delay.
std::vector<float> applyProximityEq(const std::vector<float>& x, double amount);
