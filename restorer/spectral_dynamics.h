#pragma once

#include <cstddef>
#include <vector>

// Makes wet's short-term spectral movement follow dry's: per bin of an fftSize-point STFT
// (hop samples apart), the dry level's departure from its mean over a windowSeconds window
// centred on the frame, less the same for wet, scaled by amount and clamped to +-limitDb, is
// applied to wet as a gain (averaged over three frames). Bins take part only where both
// takes lie more than marginDb above their noise floors, weighted from 0.7 lowHz up to lowHz
// and from highHz up to 1.2 highHz; a per-bin offset keeps each bin's total energy. Levels
// are smoothed over octaveWidth octaves, or over 3 bins when octaveWidth is 0 or less.
// Only a few windows' worth of frames are held at a time. Returns |wet| samples: the first
// min(|dry|, |wet|) processed, the rest copied; a copy of wet when fewer than fftSize
// samples are shared or amount is 0 or less.
std::vector<float> matchSpectralDynamics(const std::vector<float>& dry, const std::vector<float>& wet,
                                         double amount, double windowSeconds, double limitDb, double lowHz,
                                         double highHz, double marginDb, int fftSize, int hop,
                                         double octaveWidth);

// The same over the first sharedLength samples of dry and wet, given by their first samples:
// the processed samples (or a copy of wet's, when there is too little to work with) go to
// out[0 .. sharedLength - 1], which must overlap neither take.
void matchSpectralDynamicsInto(const float* dry, const float* wet, std::size_t sharedLength, double amount,
                               double windowSeconds, double limitDb, double lowHz, double highHz,
                               double marginDb, int fftSize, int hop, double octaveWidth, float* out);

// Weight of the frequency f (Hz) in matchSpectralDynamics: 0 up to 0.7 lowHz, 1 from lowHz to
// highHz, 0 from 1.2 highHz, linear between.
double spectralDynamicsBandWeight(double f, double lowHz, double highHz);
