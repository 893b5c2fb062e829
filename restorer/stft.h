#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

// Short-time Fourier framing shared by the repair stages: frames of N = window.size()
// samples, frame t centred on sample t * hop (so it starts at t * hop - N / 2), the signal
// read as zeros outside its valid part, square-root periodic Hann for analysis and
// synthesis, and an overlap-add divided by the summed squared window.

using StftFrame = std::vector<std::complex<double>>;

// sqrt(0.5 - 0.5 cos(2 pi i / size)) for i = 0 .. size - 1.
std::vector<double> sqrtHannWindow(std::size_t size);

// Fills frame (resized to the window's size) with window[i] * x[t * hop - N / 2 + i], zero
// where that index is outside [0, min(validLength, x.size())), and transforms it forward.
void analyseFrame(const std::vector<float>& x, std::size_t validLength, std::size_t t, std::size_t hop,
                  const std::vector<double>& window, StftFrame& frame);

// Makes a spectrum whose bins 0 .. N/2 are set Hermitian: bin N - k = conj(bin k) for
// k = 1 .. N/2 - 1; bins 0 and N/2 are left as they are.
void mirrorHalfSpectrum(StftFrame& frame);

// Per-thread scratch of a synthesis: `frame` receives the time-domain frame, `other` is free
// for the caller (a second spectrum).
struct StftScratch
{
    StftFrame frame;
    StftFrame other;
};

// Builds frame t's time-domain samples (inverse transform already applied, before the
// synthesis window) in scratch.frame. Called concurrently for different frames, and
// possibly more than once for the same frame; it must depend on t only.
using FrameSynthesis = std::function<void(std::size_t t, StftScratch& scratch)>;

// Overlap-adds frames 0 .. frameCount - 1 under the window and returns outputLength samples:
// out[j] = sum / (summed squared window if above 1e-10, else 1) for j < validLength, 0
// beyond. Frames are added at every sample in ascending order, so the result is the same
// for any thread count.
std::vector<float> overlapAddFrames(std::size_t frameCount, std::size_t hop,
                                    const std::vector<double>& window, std::size_t validLength,
                                    std::size_t outputLength, int threads, const FrameSynthesis& synthesize);
