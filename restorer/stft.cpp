/*
 * Turns windowed stretches of a signal into spectra and adds processed frames back into a signal.
 * A caller that edits only bins 0 .. N/2 after analyseFrame can call mirrorHalfSpectrum before its
 * inverse transform, which then comes out real if bins 0 and N/2 are real. overlapAddFrames pulls
 * time-domain frames from the caller's synthesize, one range of output samples at a time. Ranges
 * keep their own sums and scratch and write disjoint parts of the output, so they need no lock.
 */
#include "restorer/stft.h"

#include "restorer/fft.h"
#include "restorer/parallel_for.h"

#include <algorithm>
#include <cmath>

std::vector<double> sqrtHannWindow(std::size_t size)
{
    const double pi = 3.14159265358979323846;
    std::vector<double> w(size);
    // Dividing by size, not size - 1, makes the squares of points half a window apart sum to 1:
    // size 4 gives 0, 0.707, 1, 0.707.
    for (std::size_t i = 0; i < size; ++i)
        w[i] = std::sqrt(0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(size)));
    return w;
}

void analyseFrame(const std::vector<float>& x, std::size_t validLength, std::size_t t, std::size_t hop,
                  const std::vector<double>& window, StftFrame& frame)
{
    const std::size_t size = window.size();
    const std::size_t valid = std::min(validLength, x.size());
    frame.resize(size);
    // Sample index of frame position i is t * hop - size / 2 + i.
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t * hop) - static_cast<std::ptrdiff_t>(size / 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        // Signed, because early frames begin before the signal: size 4096 and t = 0 give start =
        // -2048.
        const std::ptrdiff_t j = start + static_cast<std::ptrdiff_t>(i);
        const double v = (j >= 0 && static_cast<std::size_t>(j) < valid)
                             ? window[i] * x[static_cast<std::size_t>(j)]
                             : 0.0;
        frame[i] = std::complex<double>(v, 0.0);
    }
    fftInPlace(frame, false);
}

void mirrorHalfSpectrum(StftFrame& frame)
{
    const std::size_t size = frame.size();
    for (std::size_t k = 1; k < size / 2; ++k)
        frame[size - k] = std::conj(frame[k]);
}

std::vector<float> overlapAddFrames(std::size_t frameCount, std::size_t hop,
                                    const std::vector<double>& window, std::size_t validLength,
                                    std::size_t outputLength, int threads, const FrameSynthesis& synthesize)
{
    const std::size_t size = window.size();
    const std::size_t half = size / 2;
    std::vector<float> out(outputLength, 0.0f);
    const std::size_t valid = std::min(validLength, outputLength);
    // Also keeps frameCount - 1 below from wrapping around.
    if (valid == 0 || frameCount == 0)
        return out;

    // Each range of output samples sums, in frame order, every frame that reaches it; frames
    // that straddle two ranges are synthesised once for each.
    parallelFor(valid, threads,
                [&](std::size_t begin, std::size_t end)
                {
                    // Overlap-add positions of this range: [begin + half, end + half).
                    const std::size_t p0 = begin + half;
                    const std::size_t p1 = end + half;
                    std::vector<double> sum(end - begin, 0.0);
                    std::vector<double> power(end - begin, 0.0);
                    StftScratch scratch;
                    // The buffers are reused from frame to frame, so synthesize finds the previous
                    // frame's samples here and has to overwrite them all.
                    scratch.frame.resize(size);
                    scratch.other.resize(size);

                    // First frame whose end t * hop + size lies past p0. With size 4096, hop 1024
                    // and p0 = 5120 this is 2, since frame 1 ends just before 5120. The p0 < size
                    // case avoids unsigned wrap-around.
                    const std::size_t firstFrame = p0 < size ? 0 : (p0 - size) / hop + 1;
                    const std::size_t lastFrame = std::min(frameCount - 1, (p1 - 1) / hop);
                    for (std::size_t t = firstFrame; t <= lastFrame; ++t)
                    {
                        synthesize(t, scratch);
                        const std::size_t frameStart = t * hop;
                        // Clips the frame to this range; the neighbouring range adds the rest.
                        const std::size_t i0 = std::max(p0, frameStart) - frameStart;
                        const std::size_t i1 = std::min(p1, frameStart + size) - frameStart;
                        for (std::size_t i = i0; i < i1; ++i)
                        {
                            const std::size_t local = frameStart + i - p0;
                            sum[local] += scratch.frame[i].real() * window[i];
                            power[local] += window[i] * window[i];
                        }
                    }

                    for (std::size_t j = begin; j < end; ++j)
                    {
                        const double q = power[j - begin];
                        out[j] = static_cast<float>(sum[j - begin] / (q > 1e-10 ? q : 1.0));
                    }
                });
    return out;
}
