#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

// Short-time Fourier framing shared by the repair stages: frames of N = window.size()
// samples, frame t centred on sample t * hop (so it starts at t * hop - N / 2), the signal
// read as zeros outside its valid part, square-root periodic Hann for analysis and
// synthesis, and an overlap-add divided by the summed squared window.
//
// The frames are real, so two of them share one complex transform: one in the real parts,
// one in the imaginary parts (analyseFramePair / splitPackedSpectrum forward,
// inverseFramePair back). That halves the transforms and changes results only by rounding.

using StftFrame = std::vector<std::complex<double>>;

// Periodic Hann window: 0.5 - 0.5 cos(2 pi i / size) for i = 0 .. size - 1.
std::vector<double> hannWindow(std::size_t size);

// The square root of hannWindow(size), point by point.
std::vector<double> sqrtHannWindow(std::size_t size);

// Fills frame (resized to the window's size) with window[i] * a[ta * hop - N / 2 + i] in
// the real parts and window[i] * b[tb * hop - N / 2 + i] in the imaginary parts, each zero
// where its index is outside [0, min(validLength, signal size)), and transforms it forward.
void analyseFramePair(const std::vector<float>& a, std::size_t ta, const std::vector<float>& b,
                      std::size_t tb, std::size_t validLength, std::size_t hop,
                      const std::vector<double>& window, StftFrame& frame);

// The same for signals given by their first sample and their length.
void analyseFramePair(const float* a, std::size_t aLength, std::size_t ta, const float* b,
                      std::size_t bLength, std::size_t tb, std::size_t validLength, std::size_t hop,
                      const std::vector<double>& window, StftFrame& frame);

// Number of frames that cover `length` samples at `hop`: the length rounded up to a whole hop,
// over the hop, plus one.
std::size_t stftFrameCount(std::size_t length, std::size_t hop);

// Energy (sum of squared magnitudes) of bins firstBin .. lastBin of each of frames
// 0 .. frameCount - 1 of x under the window, read as analyseFramePair reads it; frames 2p and
// 2p + 1 share a transform, pairs run on several threads.
std::vector<double> frameBandEnergies(const std::vector<float>& x, std::size_t validLength,
                                      std::size_t frameCount, std::size_t hop,
                                      const std::vector<double>& window, std::size_t firstBin,
                                      std::size_t lastBin);

// Bin k (0 .. N/2) of each of the two real frames packed in z by analyseFramePair.
inline void splitPackedSpectrum(const StftFrame& z, std::size_t k, std::complex<double>& first,
                                std::complex<double>& second)
{
    const std::complex<double> zk = z[k];
    const std::complex<double> mirrored = std::conj(z[(z.size() - k) % z.size()]);
    first = (zk + mirrored) * 0.5;
    second = (zk - mirrored) * std::complex<double>(0.0, -0.5);
}

// Two Hermitian spectra given by their bins 0 .. N/2 (the imaginary parts of bins 0 and
// N/2 are taken as 0) into frame, inverse-transformed: the first frame's samples in the
// real parts, the second's in the imaginary parts.
void inverseFramePair(const StftFrame& first, const StftFrame& second, StftFrame& frame);

// Per-thread scratch of a synthesis: `frame` receives the time-domain frame pair; the other
// two are free for the caller.
struct StftScratch
{
    StftFrame frame;
    StftFrame first;
    StftFrame second;
};

// Builds frames t and t + 1 (t even) in scratch.frame after the inverse transform, before
// the synthesis window: frame t in the real parts, frame t + 1 in the imaginary parts
// (ignored when t + 1 is past the last frame). Called concurrently for different pairs,
// and possibly more than once for the same pair; it must depend on t only.
using FramePairSynthesis = std::function<void(std::size_t t, StftScratch& scratch)>;

// Overlap-adds frames 0 .. frameCount - 1 under the window and returns outputLength samples:
// out[j] = sum / (summed squared window if above 1e-10, else 1) for j < validLength, 0
// beyond. Ranges of samples run on several threads, each adding its frames in ascending
// order, so the result does not depend on the split.
std::vector<float> overlapAddFrames(std::size_t frameCount, std::size_t hop,
                                    const std::vector<double>& window, std::size_t validLength,
                                    std::size_t outputLength, const FramePairSynthesis& synthesize);
