#pragma once

#include "renders/finish_analysis.h"

#include <array>
#include <vector>

// Fixed tonal curve in dB added to bin k (23.4375 k Hz) in every frame; exactly 0 below
// 94 Hz and from 16 kHz up.
extern const std::array<double, 1025> staticEqCurve;

// Flattens the tonal envelope gently (7 % of the difference between a 1/3-octave and a
// 4-octave view of the slowly tracked loud spectrum, 60 Hz to 18 kHz) and adds staticEqCurve.
// 48 kHz in, same length out.
std::vector<double> applyStaticEq(const std::vector<double>& x);

// Spectral gate against a per-bin noise profile taken from the signal itself (a low
// percentile of its smoothed power), floor -12 dB, times a broadband expander that turns
// frames far below the loud level down by up to 10 dB. Same form as above.
std::vector<double> reduceNoise(const std::vector<double>& x);

// The two stages into out (which may be x itself), with the buffers of scratch.
void applyStaticEqInto(const std::vector<double>& x, std::vector<double>& out, FinishScratch& scratch);
void reduceNoiseInto(const std::vector<double>& x, std::vector<double>& out, FinishScratch& scratch);
