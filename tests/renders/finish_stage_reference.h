#pragma once

#include "renders/finish_analysis.h"

#include <vector>

// Plain evaluations of the finish analysis and its spectral stages, written straight from
// their formulas: one transform per frame, every sum in order, one thread. The shipped code
// is checked against these.
namespace finish_reference
{
FinishSpectrogram stft(const std::vector<double>& x);
std::vector<double> istft(const FinishSpectrogram& s, std::size_t n);
std::vector<double> smoothOctave(const std::vector<double>& v, int frames, double octaves);
std::vector<double> smoothFrames(const std::vector<double>& v, int frames, int width);
std::vector<double> smoothBins(const std::vector<double>& v, int frames);

std::vector<double> suppressResonances(const std::vector<double>& x);
std::vector<double> deEss(const std::vector<double>& x);
std::vector<double> applyStaticEq(const std::vector<double>& x);
std::vector<double> reduceNoise(const std::vector<double>& x);
} // namespace finish_reference
