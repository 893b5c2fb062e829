#pragma once

#include <complex>
#include <vector>

// In-place iterative radix-2 FFT. data.size() must be a power of two (0 and 1 included).
// Forward: kernel e^(-2 pi i nk/N), unscaled. Inverse: kernel e^(+2 pi i nk/N), divided by N.
void fftInPlace(std::vector<std::complex<double>>& data, bool inverse);
