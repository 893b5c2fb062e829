#pragma once

#include <cstddef>
#include <vector>

// Sum over the frames whose mask byte is set of the Hann-windowed 2048-point power spectrum
// of consecutive 2048-sample frames: 1025 bins.
std::vector<double> gatedPowerSpectrum(const std::vector<double>& signal,
                                       const std::vector<unsigned char>& mask);
std::vector<double> gatedPowerSpectrum(const std::vector<float>& signal, const std::vector<unsigned char>& mask);

// y with its balance below 400 Hz pulled back toward x's, relative to the 500-2000 Hz band,
// over x's loud frames: at most +2 / -8 dB, full below 250 Hz. An overall gain between x and y
// has no effect. Fewer than 8 whole frames in either signal return a copy of y.
std::vector<double> correctLowEndBalance(const std::vector<double>& x, const std::vector<double>& y);

// correctLowEndBalance in two steps. The linear gain per bin (1025 of them), or an empty vector
// when y is to come back unchanged (fewer than 8 whole frames in either signal).
std::vector<double> lowEndCorrectionGains(const std::vector<double>& x, const std::vector<double>& y);

// Chunk i of y's finish chunk plan with the gains applied through the finish STFT; the chunks,
// joined with the finish cross-fades, make the corrected signal.
std::vector<double> applyLowEndCorrectionChunk(const std::vector<double>& y, const std::vector<double>& gains,
                                               std::size_t i);

// The steps of lowEndCorrectionGains, so that the spectra can be summed in parts. The frame
// mask (empty when fewer than 8 whole frames), taken from x's loud frames.
std::vector<unsigned char> lowEndFrameMask(const std::vector<double>& x, const std::vector<double>& y);
std::vector<unsigned char> lowEndFrameMask(const std::vector<float>& x, const std::vector<double>& y);

// The gains from the two gated power spectra (as gatedPowerSpectrum returns them).
std::vector<double> lowEndGainsFromSpectra(std::vector<double> px, std::vector<double> py);
