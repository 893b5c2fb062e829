#include "renders/static_eq.h"

#include "dsp/parallel_for.h"
#include "renders/finish_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
constexpr std::size_t bins = finishBinCount;

template <typename Body> void forFrames(int frames, const Body& body)
{
    parallelFor(frames, 16,
                [&](int first, int last)
                { body(static_cast<std::size_t>(first), static_cast<std::size_t>(last)); });
}

template <typename Body> void forBins(const Body& body)
{
    parallelFor(static_cast<int>(bins), 32,
                [&](int first, int last)
                { body(static_cast<std::size_t>(first), static_cast<std::size_t>(last)); });
}

// 10 log10 of the 150-5000 Hz energy of each frame of power.
std::vector<double> speechBandLevel(const std::vector<double>& power, std::size_t frames)
{
    const FinishBand band = finishBand(150.0, 5000.0);
    std::vector<double> level(frames);
    for (std::size_t t = 0; t < frames; ++t)
        level[t] = 10.0 * std::log10(finishBandSum(&power[t * bins], band));
    return level;
}

// The p-th percentile of column k of values (count frames), as percentile() computes it,
// without sorting the whole column; column is scratch.
double columnPercentile(std::vector<double>& column, double p)
{
    const std::size_t count = column.size();
    const double pos = (p / 100.0) * static_cast<double>(count - 1);
    const auto i = static_cast<std::size_t>(pos);
    const auto nth = column.begin() + static_cast<std::ptrdiff_t>(i);
    std::nth_element(column.begin(), nth, column.end());
    const double lower = *nth;
    const double upper = i + 1 < count ? *std::min_element(nth + 1, column.end()) : lower;
    return lower + (upper - lower) * (pos - static_cast<double>(i));
}
} // namespace

void applyStaticEqInto(const std::vector<double>& x, std::vector<double>& out, FinishScratch& scratch)
{
    FinishSpectrogram& spectrum = scratch.spectrum;
    finishStftInto(x, spectrum);
    const int frames = spectrum.frameCount;
    const auto frameCount = static_cast<std::size_t>(frames);
    std::vector<double>& power = scratch.matrix;
    power.resize(spectrum.bins.size());
    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  for (std::size_t t = t0; t < t1; ++t)
                      finishFramePower(&spectrum.bins[t * bins], 1e-18, &power[t * bins]);
              });

    // Quiet frames repeat the latest loud spectrum, so pauses don't steer the tracking.
    const std::vector<double> level = speechBandLevel(power, frameCount);
    const double threshold = percentile(level, 95.0) - 30.0;
    std::vector<std::size_t> held(frameCount);
    std::size_t last = 0;
    for (std::size_t t = 0; t < frameCount; ++t)
    {
        if (level[t] > threshold)
            last = t;
        held[t] = last;
    }

    // Tracking from 60 Hz to 18 kHz; outside it the curve is 0 too, so those bins keep a gain of 1.
    std::size_t firstTracked = 0, lastTracked = bins - 1;
    while (finishBinHz(static_cast<int>(firstTracked)) < 60.0)
        ++firstTracked;
    while (finishBinHz(static_cast<int>(lastTracked)) > 18000.0)
        --lastTracked;
    constexpr double twentiethOfLn10 = 0.11512925464970229; // ln(10) / 20
    const FractionalOctaveSmoother third(0.3333333333333333);
    const FractionalOctaveSmoother four(4.0);

    // The 28-frame mean of the held spectra runs through the frames in order as smoothOverFrames
    // runs it (a sliding sum per bin), and each frame's gains follow from its row at once.
    constexpr std::int64_t width = 28;
    constexpr std::int64_t before = width / 2;
    const auto frameTotal = static_cast<std::int64_t>(frameCount);
    const auto row = [&](std::int64_t t)
    { return &power[held[static_cast<std::size_t>(std::clamp<std::int64_t>(t, 0, frameTotal - 1))] * bins]; };
    std::vector<double> sum(bins, 0.0), tracked(bins), narrow(bins), wide(bins), sums(bins + 1);
    for (std::int64_t j = -before; j < width - before; ++j)
    {
        const double* v = row(j);
        for (std::size_t k = 0; k < bins; ++k)
            sum[k] += v[k];
    }
    for (std::int64_t t = 0; t < frameTotal; ++t)
    {
        if (t > 0)
        {
            const double* entering = row(t + width - before - 1);
            const double* leaving = row(t - before - 1);
            for (std::size_t k = 0; k < bins; ++k)
            {
                sum[k] += entering[k];
                sum[k] -= leaving[k];
            }
        }
        for (std::size_t k = 0; k < bins; ++k)
            tracked[k] = sum[k] / static_cast<double>(width);
        third.smooth(tracked.data(), narrow.data(), sums.data());
        four.smooth(tracked.data(), wide.data(), sums.data());
        std::complex<double>* z = &spectrum.bins[static_cast<std::size_t>(t) * bins];
        for (std::size_t k = firstTracked; k <= lastTracked; ++k)
        {
            const double g = -0.07 * 10.0 * std::log10(narrow[k] / wide[k]);
            const double gain = std::exp((g + staticEqCurve[k]) * twentiethOfLn10);
            z[k] = std::complex<double>(z[k].real() * gain, z[k].imag() * gain);
        }
    }
    finishIstftInto(spectrum, x.size(), out);
}

std::vector<double> applyStaticEq(const std::vector<double>& x)
{
    FinishScratch scratch;
    std::vector<double> out;
    applyStaticEqInto(x, out, scratch);
    return out;
}

void reduceNoiseInto(const std::vector<double>& x, std::vector<double>& out, FinishScratch& scratch)
{
    FinishSpectrogram& spectrum = scratch.spectrum;
    finishStftInto(x, spectrum);
    const int frames = spectrum.frameCount;
    const auto frameCount = static_cast<std::size_t>(frames);
    // The power of a frame is computed afresh wherever it is read (the same values each time),
    // so only its smoothed form is kept.
    const FinishBand speech = finishBand(150.0, 5000.0);
    std::vector<double> level(frameCount);
    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  std::vector<double> power(bins);
                  for (std::size_t t = t0; t < t1; ++t)
                  {
                      finishFramePower(&spectrum.bins[t * bins], 1e-20, power.data());
                      level[t] = 10.0 * std::log10(finishBandSum(power.data(), speech));
                  }
              });

    // A 3-frame by 5-bin mean: the frame mean as smoothOverFrames forms it (a sliding sum per
    // bin), then the across-bin mean of each row.
    std::vector<double>& smoothed = scratch.matrix;
    smoothed.resize(spectrum.bins.size());
    {
        const auto frameTotal = static_cast<std::int64_t>(frameCount);
        std::vector<double> sum(bins, 0.0), power(bins), row(bins);
        const auto addPower = [&](std::int64_t t, double sign)
        {
            const auto r = static_cast<std::size_t>(std::clamp<std::int64_t>(t, 0, frameTotal - 1));
            finishFramePower(&spectrum.bins[r * bins], 1e-20, power.data());
            if (sign > 0.0)
                for (std::size_t k = 0; k < bins; ++k)
                    sum[k] += power[k];
            else
                for (std::size_t k = 0; k < bins; ++k)
                    sum[k] -= power[k];
        };
        for (std::int64_t j = -1; j < 2; ++j)
            addPower(j, 1.0);
        for (std::int64_t t = 0; t < frameTotal; ++t)
        {
            if (t > 0)
            {
                addPower(t + 1, 1.0);
                addPower(t - 2, -1.0);
            }
            for (std::size_t k = 0; k < bins; ++k)
                row[k] = sum[k] / 3.0;
            smoothFrameAcrossBins(row.data(), &smoothed[static_cast<std::size_t>(t) * bins]);
        }
    }

    const double floorGain = std::pow(10.0, -0.6);   // -12 dB
    const double c = std::exp(-0.08888888888888889); // 120 ms at 512 samples per frame
    const double minimum = floorGain * floorGain;

    // The noise profile is a low percentile of each bin's own smoothed power over the chunk;
    // columns are gathered a few bins at a time (one pass over the frames per group).
    std::vector<double> noise(bins);
    forBins(
        [&](std::size_t k0, std::size_t k1)
        {
            constexpr std::size_t group = 8;
            std::vector<double> columns[group];
            for (std::size_t g0 = k0; g0 < k1; g0 += group)
            {
                const std::size_t width = std::min(group, k1 - g0);
                for (std::size_t j = 0; j < width; ++j)
                    columns[j].resize(frameCount);
                for (std::size_t t = 0; t < frameCount; ++t)
                    for (std::size_t j = 0; j < width; ++j)
                        columns[j][t] = smoothed[t * bins + g0 + j];
                for (std::size_t j = 0; j < width; ++j)
                    noise[g0 + j] = 1.6 * columnPercentile(columns[j], 8.0);
            }
        });

    // Broadband expander: frames far below the loud level go down by up to 10 dB.
    const double floorLevel = percentile(level, 95.0) - 44.0;
    const double u = std::exp(-0.05925925925925926); // 180 ms
    std::vector<double> broadband(frameCount);
    double state = 0.0;
    for (std::size_t t = 0; t < frameCount; ++t)
    {
        const double b = std::clamp((level[t] - floorLevel) / 12.0, 0.0, 1.0);
        state = (t == 0 || b > state) ? b : (1.0 - u) * b + u * state;
        broadband[t] = std::pow(10.0, -10.0 * (1.0 - state) / 20.0);
    }

    // The gate runs through the frames in order (each bin rises at once and falls with the
    // release); each frame's row is smoothed across bins and applied at once.
    std::vector<double> gate(bins), gain(bins);
    for (std::size_t m = 0; m < frameCount; ++m)
    {
        const double* ps = &smoothed[m * bins];
        for (std::size_t k = 0; k < bins; ++k)
        {
            const double r = 1.0 - 2.0 * noise[k] / ps[k];
            double g = std::sqrt(std::clamp(r, minimum, 1.0));
            if (m > 0)
                g = std::max((1.0 - c) * g + c * gate[k], g);
            gate[k] = g;
        }
        smoothFrameAcrossBins(gate.data(), gain.data());
        std::complex<double>* z = &spectrum.bins[m * bins];
        for (std::size_t k = 0; k < bins; ++k)
        {
            const double g = broadband[m] * gain[k];
            z[k] = std::complex<double>(z[k].real() * g, z[k].imag() * g);
        }
    }
    finishIstftInto(spectrum, x.size(), out);
}

std::vector<double> reduceNoise(const std::vector<double>& x)
{
    FinishScratch scratch;
    std::vector<double> out;
    reduceNoiseInto(x, out, scratch);
    return out;
}
