#pragma once

#include "renders/finish_analysis.h"

#include <array>
#include <vector>

// Per-bin scale of the resonance reduction (bin k at 23.4375 k Hz): above 1 a bin is treated
// more sensitively, below 1 less; exactly 1 where the frequency weight is 0.
extern const std::array<double, 1025> resonanceSensitivity;

// Turns down narrow peaks that stand above the local spectral envelope, per frame and bin,
// by at most 12 dB, with time constants that shorten with frequency. 48 kHz in, same length
// out; the phase is untouched and bins below about 258 Hz pass unchanged.
std::vector<double> suppressResonances(const std::vector<double>& x);

// Turns down sibilant frames (a loud 5-12 kHz band strong against the 200-3000 Hz band) by
// up to 6 dB: fully above about 5 kHz, by half below about 3.6 kHz. Same form as above.
std::vector<double> deEss(const std::vector<double>& x);

// The two stages into out (which may be x itself), with the buffers of scratch.
void suppressResonancesInto(const std::vector<double>& x, std::vector<double>& out, FinishScratch& scratch);
void deEssInto(const std::vector<double>& x, std::vector<double>& out, FinishScratch& scratch);
