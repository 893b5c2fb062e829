#pragma once

#include <vector>

// Integrated loudness (BS.1770 K-weighting and gating) of a mono 48 kHz signal, in LUFS.
// Signals shorter than one 400 ms block are measured ungated over their whole length.
double measureIntegratedLoudness(const std::vector<double>& x);
