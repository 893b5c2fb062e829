#pragma once

#include <complex>
#include <cstddef>
#include <vector>

// Log-domain blend of the model output (wet) with the cleaned chunk (dry) on 1024-point
// spectra; the phase follows dry where both are well above their noise floors.
// wet must be at least as long as dry; the result has dry's length.
std::vector<double> blendWithDry(const std::vector<double>& dry, const std::vector<double>& wet,
                                 double amount);

// Spectra of `frames` 1024-sample frames (hop 256, frame i centred on sample i * 256) of
// the first `length` samples of signal, under `window`, each bin divided by windowSum.
// Frame-major: frame i, bin k (0..512) at i * 513 + k.
std::vector<std::complex<double>> blendStft(const std::vector<double>& signal, std::size_t length,
                                            const std::vector<double>& window, double windowSum, int frames);
