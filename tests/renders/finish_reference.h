/*
 * Computes the comparison renders of a 48 kHz take and decides whether another result agrees with
 * them. finishChain cuts a signal into overlapping chunks, processes each at one common gain,
 * joins them by weighted fades, lets lowEndBalance pull the low end back towards the input, and
 * restores the input's loudness. takeRenders runs that chain on the plain and the voiced take and
 * converts to the host rate last, because chunk lengths and bin frequencies are fixed for 48 kHz.
 * closeSamples does the comparing.
 */
#pragma once

// Plain one-thread evaluations of the finish chain and the take renders, written from the
// algorithm's description: the fast paths are checked against these.

#include "dsp/fft.h"
#include "dsp/fft_convolution.h"
#include "dsp/resampler.h"
#include "renders/finish_analysis.h"
#include "renders/finish_chain.h"
#include "renders/mic_model.h"
#include "renders/proximity_eq.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace reference
{
// Up to 1152000 samples stay one chunk. Beyond that, chunks of 960000 start every 864000, so
// neighbours share 96000 samples: n = 1200000 gives starts 0 and 864000. A further start is added
// only while the current chunk would end before n, which leaves the last chunk longer than the
// shared 96000.
inline std::vector<std::uint64_t> chunkStarts(std::uint64_t n)
{
    std::vector<std::uint64_t> starts{0};
    if (n > 1152000)
        do
            starts.push_back(starts.back() + 864000);
        while (starts.back() + 960000 < n);
    return starts;
}

inline std::uint64_t chunkEnd(const std::vector<std::uint64_t>& starts, std::size_t i, std::uint64_t n)
{
    if (i + 1 == starts.size())
        return n;
    return starts[i] + 960000 < n ? starts[i] + 960000 : n;
}

// Adds chunk i's processed samples z into sum and weights with the 2 s linear cross-fades.
inline void crossFadeAdd(const std::vector<double>& z, std::uint64_t s, std::uint64_t e, std::uint64_t n,
                         std::vector<double>& sum, std::vector<double>& weights)
{
    const std::uint64_t len = e - s;
    for (std::uint64_t o = 0; o < len; ++o)
    {
        double w = 1.0;
        // In an overlap the new chunk's weight o / 95999 and the old chunk's (95999 - o) / 95999
        // add up to 1. The outer edges of the whole signal get no fade, since nothing there could
        // fill the gap.
        if (s > 0 && o < 96000)
            w = static_cast<double>(o) / 95999.0;
        if (e < n && o + 96000 >= len)
            w = std::min(w, static_cast<double>(len - 1 - o) / 95999.0);
        sum[s + o] += w * z[o];
        weights[s + o] += w;
    }
}

inline std::vector<double> lowEndBalance(const std::vector<double>& x, const std::vector<double>& y)
{
    const std::size_t frames = std::min(x.size(), y.size()) / 2048;
    // Below 16384 samples there are too few frames for a percentile and a mean spectrum, so y
    // passes through unbalanced.
    if (frames < 8)
        return y;
    std::vector<double> levels(frames);
    for (std::size_t i = 0; i < frames; ++i)
    {
        double e = 0.0;
        for (std::size_t k = 0; k < 2048; ++k)
            e += x[2048 * i + k] * x[2048 * i + k];
        levels[i] = 10.0 * std::log10(e / 2048.0 + 1e-20);
    }
    // The gate is taken from x alone and used for both spectra, so x and y are compared over the
    // same frames.
    const double threshold = percentile(levels, 95.0) - 30.0;
    auto spectrum = [&](const std::vector<double>& v)
    {
        std::vector<double> p(1025, 0.0);
        std::vector<std::complex<double>> b(2048);
        for (std::size_t i = 0; i < frames; ++i)
        {
            if (!(levels[i] > threshold))
                continue;
            for (std::size_t k = 0; k < 2048; ++k)
                b[k] = {v[2048 * i + k] *
                            (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(k) / 2048.0)),
                        0.0};
            fftInPlace(b, false);
            for (std::size_t k = 0; k < 1025; ++k)
                p[k] += std::norm(b[k]);
        }
        for (double& v2 : p)
            v2 += 1e-20;
        p = smoothFractionalOctave(p, 1, 0.3333333333333333);
        for (double& v2 : p)
            v2 = std::max(v2, 1e-20);
        return p;
    };
    const std::vector<double> px = spectrum(x);
    const std::vector<double> py = spectrum(y);
    // Mean level difference over the 64 bins from about 516 to 1992 Hz. Subtracting it below
    // leaves only the low end's change relative to the mids, not an overall gain difference.
    double mid = 0.0;
    for (int k = 22; k <= 85; ++k)
        mid += 10.0 * std::log10(px[static_cast<std::size_t>(k)] / py[static_cast<std::size_t>(k)]);
    mid /= 64.0;
    std::vector<double> gain(1025);
    for (std::size_t k = 0; k < 1025; ++k)
    {
        const double f = static_cast<double>(k) * 23.4375;
        // Full correction up to 250 Hz, none from 400 Hz, sliding with log frequency between: bin
        // 14 (328 Hz) gets about 0.42. The floor of 1 Hz keeps bin 0 from dividing by zero.
        const double weight = std::clamp(std::log2(400.0 / std::max(1.0, f)) / std::log2(1.6), 0.0, 1.0);
        const double diff = 10.0 * std::log10(px[k] / py[k]);
        // With diff = 5 dB and mid = 1 dB the lead of 4 dB is limited to a 2 dB boost; cuts may
        // reach 8 dB.
        gain[k] = weight > 0.0 ? std::pow(10.0, weight * std::clamp(diff - mid, -8.0, 2.0) / 20.0) : 1.0;
    }
    const std::uint64_t n = y.size();
    const std::vector<std::uint64_t> starts = chunkStarts(n);
    std::vector<double> sum(n, 0.0), weights(n, 0.0);
    for (std::size_t i = 0; i < starts.size(); ++i)
    {
        const std::uint64_t s = starts[i], e = chunkEnd(starts, i, n);
        FinishSpectrogram spec = finishStft(std::vector<double>(y.begin() + static_cast<std::ptrdiff_t>(s),
                                                                y.begin() + static_cast<std::ptrdiff_t>(e)));
        // Bins are stored frame after frame, 1025 to a frame, so the remainder is the bin number.
        for (std::size_t j = 0; j < spec.bins.size(); ++j)
            spec.bins[j] *= gain[j % 1025];
        crossFadeAdd(finishIstft(spec, e - s), s, e, n, sum, weights);
    }
    for (std::uint64_t t = 0; t < n; ++t)
        sum[t] /= std::max(weights[t], 1e-9);
    return sum;
}

inline std::vector<float> finishChain(const std::vector<float>& input, bool saturate)
{
    if (input.size() < 8192)
        return input;
    const std::vector<double> x(input.begin(), input.end());
    const std::uint64_t n = x.size();
    // Measured once over the whole input, so every chunk gets the same gain and no level step
    // appears at a join. An input at -24 is raised by 6 dB, a factor of about 1.995.
    const double loudness = measureIntegratedLoudness(x);
    const double gain = std::pow(10.0, (-18.0 - loudness) / 20.0);
    const std::vector<std::uint64_t> starts = chunkStarts(n);
    std::vector<double> sum(n, 0.0), weights(n, 0.0);
    for (std::size_t i = 0; i < starts.size(); ++i)
    {
        const std::uint64_t s = starts[i], e = chunkEnd(starts, i, n);
        const std::vector<double> chunk(x.begin() + static_cast<std::ptrdiff_t>(s),
                                        x.begin() + static_cast<std::ptrdiff_t>(e));
        crossFadeAdd(processFinishChunk(chunk, gain, saturate), s, e, n, sum, weights);
    }
    for (std::uint64_t t = 0; t < n; ++t)
        sum[t] /= std::max(weights[t], 1e-9);
    const std::vector<double> y = lowEndBalance(x, sum);
    // Undoes both the -18 target gain and whatever level the stages added or took away, so it has
    // to be measured after the low-end balance.
    const double m = std::pow(10.0, (loudness - measureIntegratedLoudness(y)) / 20.0);
    std::vector<float> out(n);
    for (std::uint64_t t = 0; t < n; ++t)
        out[t] = static_cast<float>(y[t] * m);
    return out;
}

struct Renders
{
    std::vector<float> restored, voiced, finished, voicedFinished;
};

inline Renders takeRenders(const std::vector<float>& restored48k, const std::vector<float>& kernel,
                           double hostRate, std::size_t hostLength, const MicModelSettings* settings,
                           double proximityAmount)
{
    std::vector<float> voiced = convolveFft(restored48k, kernel);
    if (settings != nullptr)
        voiced = applyMicModel(voiced, *settings);
    voiced = applyProximityEq(voiced, proximityAmount);
    const std::vector<float> finished = finishChain(restored48k, true);
    // The saturation is left out of the voiced chain when a mic model was applied; the unvoiced
    // chain has it in either case.
    const std::vector<float> voicedFinished = finishChain(voiced, settings == nullptr);
    auto convert = [&](const std::vector<float>& r)
    {
        std::vector<float> c = resampleWindowedSinc(r, 48000.0, hostRate);
        // Trims a surplus or pads with silence, so all four renders have exactly the host's
        // length.
        c.resize(hostLength, 0.0f);
        return c;
    };
    // The order must follow the members of Renders: all four have the same type, so a swap would
    // still compile.
    return {convert(restored48k), convert(voiced), convert(finished), convert(voicedFinished)};
}

// True when every sample of a lies within 1e-7 of b's, or one float step where |b| >= 1.
inline bool closeSamples(const std::vector<float>& a, const std::vector<float>& b,
                         std::size_t* firstBad = nullptr)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
        // Float spacing at 1.0 is already about 1.19e-7, wider than the fixed tolerance, so a
        // neighbouring float would otherwise count as a mismatch.
        const double step =
            std::fabs(b[i]) >= 1.0f
                ? static_cast<double>(std::nextafter(std::fabs(b[i]), INFINITY) - std::fabs(b[i]))
                : 0.0;
        // Written as a negated comparison so that a NaN difference fails. firstBad is set only
        // here, not when the sizes differ.
        if (!(d <= std::max(1e-7, step)))
        {
            if (firstBad != nullptr)
                *firstBad = i;
            return false;
        }
    }
    return true;
}
} // namespace reference
