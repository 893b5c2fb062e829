#pragma once

#include <complex>
#include <vector>

// The radix-2 transform with its twiddles advanced by the per-stage recurrence inside every
// block, exactly as the definition reads: the reference that fftInPlace is checked against.
void recurrenceFft(std::vector<std::complex<double>>& data, bool inverse);
