#pragma once

#include <cstddef>
#include <vector>

// Levels in dB of blocks every 480 samples: block b is the mean square of the `window`
// samples centred on sample 480 b (zeros outside [0, length), divisor always `window`),
// plus 1e-12 inside the logarithm. Covers the first `length` samples of x.
std::vector<double> measureLevelEnvelope(const std::vector<float>& x, std::size_t length, std::size_t window);

// Pulls the slow level contour of wet toward dry's: block-level differences around their
// median, scaled by amount, limited to +-limitDb, smoothed over 15 blocks and applied as a
// gain. Returns min(|dry|, |wet|) samples; shorter than the window, a copy of wet's start.
std::vector<float> matchLevelEnvelope(const std::vector<float>& dry, const std::vector<float>& wet,
                                      double amount, double windowSeconds, double limitDb);
