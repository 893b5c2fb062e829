/*
 * Turns signals into windowed spectra two real frames at a time, and rebuilds signals from frame
 * pairs by overlap-add. Going forward, a pair is windowed into the interleaved parts of one
 * complex frame, by AVX2 when both lie inside their signals and by a zero-filling loop otherwise,
 * then transformed; the band energies split that result bin by bin. Going back, two half spectra
 * are packed for one inverse transform, while the overlap-add takes its time-domain pairs from a
 * callback. The threaded loops keep their buffers per block and write separate elements of the
 * shared result.
 */
#include "dsp/stft.h"

#include "dsp/fft.h"
#include "dsp/fft_vector_unit.h"
#include "dsp/parallel_for.h"

#include <algorithm>
#include <cmath>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{
#if defined(__GNUC__) && defined(__x86_64__)
#define MIRELANE_STFT_AVX2 1
// Two frames that lie wholly inside their signals, four samples of each at a time: the same
// products window[i] * x[i] as the plain loop, interleaved as real and imaginary parts.
__attribute__((target("avx2"))) void windowTwoInside(const float* a, const float* b, const double* window,
                                                     std::size_t size, double* z)
{
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4)
    {
        const __m256d w = _mm256_loadu_pd(window + i);
        const __m256d ra = _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_loadu_ps(a + i)));
        const __m256d rb = _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_loadu_ps(b + i)));
        const __m256d low = _mm256_unpacklo_pd(ra, rb);  // a0 b0 a2 b2
        const __m256d high = _mm256_unpackhi_pd(ra, rb); // a1 b1 a3 b3
        // The unpacks work within 128-bit lanes, so the halves must be regrouped: 0x20 joins the
        // lower ones into a0 b0 a1 b1, 0x31 the upper ones into a2 b2 a3 b3.
        _mm256_storeu_pd(z + 2 * i, _mm256_permute2f128_pd(low, high, 0x20));
        _mm256_storeu_pd(z + 2 * i + 4, _mm256_permute2f128_pd(low, high, 0x31));
    }
    for (; i < size; ++i)
    {
        z[2 * i] = window[i] * a[i];
        z[2 * i + 1] = window[i] * b[i];
    }
}

#endif
} // namespace

std::vector<double> hannWindow(std::size_t size)
{
    const double pi = 3.14159265358979323846;
    std::vector<double> w(size);
    // Dividing by size, not size - 1, makes the window periodic: size 4 gives 0, 0.5, 1, 0.5.
    for (std::size_t i = 0; i < size; ++i)
        w[i] = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(size));
    return w;
}

std::vector<double> sqrtHannWindow(std::size_t size)
{
    std::vector<double> w = hannWindow(size);
    for (double& v : w)
        v = std::sqrt(v);
    return w;
}

void analyseFramePair(const std::vector<float>& a, std::size_t ta, const std::vector<float>& b,
                      std::size_t tb, std::size_t validLength, std::size_t hop,
                      const std::vector<double>& window, StftFrame& frame)
{
    analyseFramePair(a.data(), a.size(), ta, b.data(), b.size(), tb, validLength, hop, window, frame);
}

void analyseFramePair(const float* a, std::size_t aLength, std::size_t ta, const float* b, std::size_t bLength,
                      std::size_t tb, std::size_t validLength, std::size_t hop,
                      const std::vector<double>& window, StftFrame& frame)
{
    const std::size_t size = window.size();
    const auto half = static_cast<std::ptrdiff_t>(size / 2);
    const std::size_t validA = std::min(validLength, aLength);
    const std::size_t validB = std::min(validLength, bLength);
    // Signed, because early frames begin before the signal: with a window of 1024 and a hop of
    // 256, frame 0 starts at -512 and frame 2 at 0.
    const std::ptrdiff_t startA = static_cast<std::ptrdiff_t>(ta * hop) - half;
    const std::ptrdiff_t startB = static_cast<std::ptrdiff_t>(tb * hop) - half;
    frame.resize(size);
    // An array of std::complex<double> may be read as doubles, with the real part of element i at
    // 2i and its imaginary part at 2i + 1.
    double* z = reinterpret_cast<double*>(frame.data());
#ifdef MIRELANE_STFT_AVX2
    const auto inside = [&](std::size_t valid, std::ptrdiff_t start)
    { return start >= 0 && static_cast<std::size_t>(start) + size <= valid; };
    // The AVX2 routine checks no bounds, so one frame crossing an edge sends both through the loop
    // below.
    if (avx2InUse() && inside(validA, startA) && inside(validB, startB))
    {
        windowTwoInside(a + startA, b + startB, window.data(), size, z);
        fftInPlace(frame, false);
        return;
    }
#endif
    // Each take's samples fill the window positions whose index lies in [0, valid), zeros the rest.
    auto fill = [&](const float* x, std::size_t valid, std::ptrdiff_t start, std::size_t part)
    {
        const auto n = static_cast<std::ptrdiff_t>(size);
        // With size 8, start -4 and valid 3, first is 4 and last is 7, so positions 0..3 and 7
        // become zero. Using first as the lower limit of last leaves an empty middle for a frame
        // wholly past the end. The zeros must be written, as a reused frame still holds its
        // previous spectrum.
        const std::ptrdiff_t first = std::clamp<std::ptrdiff_t>(-start, 0, n);
        const std::ptrdiff_t last =
            std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(valid) - start, first, n);
        for (std::ptrdiff_t i = 0; i < first; ++i)
            z[2 * i + static_cast<std::ptrdiff_t>(part)] = 0.0;
        for (std::ptrdiff_t i = first; i < last; ++i)
            z[2 * i + static_cast<std::ptrdiff_t>(part)] =
                window[static_cast<std::size_t>(i)] * x[start + i];
        for (std::ptrdiff_t i = last; i < n; ++i)
            z[2 * i + static_cast<std::ptrdiff_t>(part)] = 0.0;
    };
    fill(a, validA, startA, 0);
    fill(b, validB, startB, 1);
    fftInPlace(frame, false);
}

std::size_t stftFrameCount(std::size_t length, std::size_t hop)
{
    // The outer modulo keeps the pad at 0 for whole multiples. Length 1000 at hop 256 pads by 24
    // to 1024, giving 5 frames.
    const std::size_t pad = (hop - length % hop) % hop;
    return (length + pad) / hop + 1;
}

std::vector<double> frameBandEnergies(const std::vector<float>& x, std::size_t validLength,
                                      std::size_t frameCount, std::size_t hop,
                                      const std::vector<double>& window, std::size_t firstBin,
                                      std::size_t lastBin)
{
    std::vector<double> energies(frameCount);
    // The pair count is rounded up, so an odd last frame is analysed together with the one after
    // it, whose energy is dropped when storing.
    parallelFor(static_cast<int>((frameCount + 1) / 2), 16,
                [&](int first, int last)
                {
                    const auto begin = static_cast<std::size_t>(first);
                    const auto end = static_cast<std::size_t>(last);
                    StftFrame packed;
                    for (std::size_t pair = begin; pair < end; ++pair)
                    {
                        const std::size_t t = 2 * pair;
                        analyseFramePair(x, t, x, t + 1, validLength, hop, window, packed);
                        double energy[2] = {0.0, 0.0};
                        for (std::size_t k = firstBin; k <= lastBin; ++k)
                        {
                            std::complex<double> x0, x1;
                            splitPackedSpectrum(packed, k, x0, x1);
                            energy[0] += std::norm(x0);
                            energy[1] += std::norm(x1);
                        }
                        for (std::size_t f = 0; f < 2 && t + f < frameCount; ++f)
                            energies[t + f] = energy[f];
                    }
                });
    return energies;
}

void inverseFramePair(const StftFrame& first, const StftFrame& second, StftFrame& frame)
{
    // The size comes from frame itself, so the caller must have sized it before the call.
    const std::size_t size = frame.size();
    const std::size_t half = size / 2;
    const std::complex<double> i(0.0, 1.0);
    // Bins 0 and N/2 of a real signal's spectrum are real, so one complex value holds both frames'
    // bins.
    frame[0] = std::complex<double>(first[0].real(), second[0].real());
    frame[half] = std::complex<double>(first[half].real(), second[half].real());
    for (std::size_t k = 1; k < half; ++k)
    {
        frame[k] = first[k] + i * second[k];
        // Each spectrum is mirrored on its own before the factor i is applied; conjugating the
        // packed sum instead would flip the sign of i and mix the two frames.
        frame[size - k] = std::conj(first[k]) + i * std::conj(second[k]);
    }
    fftInPlace(frame, true);
}

std::vector<float> overlapAddFrames(std::size_t frameCount, std::size_t hop,
                                    const std::vector<double>& window, std::size_t validLength,
                                    std::size_t outputLength, const FramePairSynthesis& synthesize)
{
    const std::size_t size = window.size();
    const std::size_t half = size / 2;
    std::vector<float> out(outputLength, 0.0f);
    const std::size_t valid = std::min(validLength, outputLength);
    // Returning here also keeps frameCount - 1 below from wrapping around at zero.
    if (valid == 0 || frameCount == 0)
        return out;

    // Each range of output samples sums, in frame order, every frame that reaches it; pairs
    // that straddle two ranges are synthesised once for each.
    parallelFor(static_cast<int>(valid), 16384,
                [&](int first, int last)
                {
                    const auto begin = static_cast<std::size_t>(first);
                    const auto end = static_cast<std::size_t>(last);
                    // Overlap-add positions of this range: [begin + half, end + half).
                    const std::size_t p0 = begin + half;
                    // Shifted by half a window, frame t starts at t * hop, so positions stay
                    // unsigned.
                    const std::size_t p1 = end + half;
                    std::vector<double> sum(end - begin, 0.0);
                    std::vector<double> power(end - begin, 0.0);
                    StftScratch scratch;
                    scratch.frame.resize(size);
                    scratch.first.resize(size);
                    scratch.second.resize(size);

                    auto add = [&](std::size_t t, bool imaginary)
                    {
                        const std::size_t frameStart = t * hop;
                        // Rejects the partner past an odd frame count, and a pair member that
                        // misses this range.
                        if (t >= frameCount || frameStart >= p1 || frameStart + size <= p0)
                            return;
                        const std::size_t i0 = std::max(p0, frameStart) - frameStart;
                        const std::size_t i1 = std::min(p1, frameStart + size) - frameStart;
                        for (std::size_t i = i0; i < i1; ++i)
                        {
                            const std::size_t local = frameStart + i - p0;
                            const double v = imaginary ? scratch.frame[i].imag() : scratch.frame[i].real();
                            sum[local] += v * window[i];
                            // The squared window is summed because the window counts twice, at
                            // analysis and at synthesis.
                            power[local] += window[i] * window[i];
                        }
                    };

                    // First frame ending after p0. With size 1024, hop 256 and begin 16384, p0 is
                    // 16896 and the result 63: frame 62 ends exactly at 16896 and adds nothing.
                    const std::size_t firstFrame = p0 < size ? 0 : (p0 - size) / hop + 1;
                    const std::size_t lastFrame = std::min(frameCount - 1, (p1 - 1) / hop);
                    // Clearing the lowest bit starts on an even frame, as the callback requires;
                    // 63 becomes 62, which add then skips.
                    for (std::size_t t = firstFrame & ~static_cast<std::size_t>(1); t <= lastFrame; t += 2)
                    {
                        synthesize(t, scratch);
                        add(t, false);
                        add(t + 1, true);
                    }

                    for (std::size_t j = begin; j < end; ++j)
                    {
                        const double q = power[j - begin];
                        // Where hardly any window weight landed, dividing by 1 avoids blowing up
                        // rounding noise or dividing by zero.
                        out[j] = static_cast<float>(sum[j - begin] / (q > 1e-10 ? q : 1.0));
                    }
                });
    return out;
}
