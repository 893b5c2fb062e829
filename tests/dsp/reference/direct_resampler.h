#pragma once

#include <vector>

// The resampler's kernel with every tap's sines and cosines evaluated directly, one thread:
// the reference that resampleWindowedSinc is checked against.
std::vector<float> resampleWindowedSincDirect(const std::vector<float>& input, double sourceRate,
                                              double targetRate);
