#pragma once

#include <vector>

// Sum over the frames whose mask byte is set of the Hann-windowed 2048-point power spectrum
// of consecutive 2048-sample frames: 1025 bins.
std::vector<double> gatedPowerSpectrum(const std::vector<double>& signal,
                                       const std::vector<unsigned char>& mask);

// y with its balance below 400 Hz pulled back toward x's, relative to the 500-2000 Hz band,
// over x's loud frames: at most +2 / -8 dB, full below 250 Hz. An overall gain between x and y
// has no effect. Fewer than 8 whole frames in either signal return a copy of y.
std::vector<double> correctLowEndBalance(const std::vector<double>& x, const std::vector<double>& y);
