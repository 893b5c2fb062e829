#pragma once

#include <cstddef>
#include <vector>

// Offline Blackman-windowed sinc resampling of a mono signal. Output sample k sits on
// input position k * sourceRate / targetRate; the input is left untouched.
std::vector<float> resampleWindowedSinc(const std::vector<float>& input, double sourceRate,
                                        double targetRate);

// The length of resampleWindowedSinc's result for an input of inputLength samples.
std::size_t resampledLength(std::size_t inputLength, double sourceRate, double targetRate);

// Output samples [first, last) of resampleWindowedSinc(input, sourceRate, targetRate), bit for
// bit, written to out[0, last - first); last is cut to the result's length. Parts of one
// conversion can so run side by side without a copy of the input.
void resampleWindowedSincRange(const std::vector<float>& input, double sourceRate, double targetRate,
                               std::size_t first, std::size_t last, float* out);
