#pragma once

#include <vector>

// Linear convolution of x with the impulse response h by FFT overlap-add, in double precision.
// Returns x.size() samples: output t = sum over k of h[k] * x[t - k]; the tail is dropped.
std::vector<float> convolveFft(const std::vector<float>& x, const std::vector<float>& h);
