#pragma once

#include "dsp/target_curve.h"

#include <cstddef>
#include <vector>

// Average power spectrum in dB (bins 0 .. 2048 of 4096-point frames, hop 1024) of x's first
// `length` samples over its loud frames: those whose 150 .. 5000 Hz level is within 30 dB
// of the frame level at the 95th percentile (no interpolation).
std::vector<double> gatedSpectrumDb(const std::vector<float>& x, std::size_t length);

// Static equaliser that makes wet's long-term spectrum follow dry's, shifted by the target
// curve: the difference smoothed over 1/6 octave, its 300 .. 3000 Hz mean removed, limited
// to +-limitDb, scaled by amount and faded out below 60 Hz and above 16 kHz. Returns |wet|
// samples (zero beyond the shorter input); for fewer than 16384 shared samples or an amount
// of 0 or less, a copy of wet.
std::vector<float> matchLongTermSpectrum(const std::vector<float>& dry, const std::vector<float>& wet,
                                         double amount, double limitDb, const TargetCurve& targetCurve);
