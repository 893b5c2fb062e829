#pragma once

#include <vector>

// Offline Blackman-windowed sinc resampling of a mono signal. Output sample k sits on
// input position k * sourceRate / targetRate; the input is left untouched.
std::vector<float> resampleWindowedSinc(const std::vector<float>& input, double sourceRate,
                                        double targetRate);
