#include "renders/static_eq.h"

#include "dsp/parallel_for.h"
#include "renders/finish_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

// 10 log10 of the 150-5000 Hz energy of each frame.
std::vector<double> speechBandLevel(const std::vector<double>& power, int frames)
{
    std::vector<double> level = bandEnergy(power, frames, 150.0, 5000.0);
    for (double& v : level)
        v = 10.0 * std::log10(v);
    return level;
}

// The p-th percentile of values[k], values[k + stride], ... (count values), as percentile()
// computes it, without sorting the whole column.
double columnPercentile(const std::vector<double>& values, std::size_t k, std::size_t count, double p,
                        std::vector<double>& column)
{
    column.resize(count);
    for (std::size_t t = 0; t < count; ++t)
        column[t] = values[t * bins + k];
    const double pos = (p / 100.0) * static_cast<double>(count - 1);
    const auto i = static_cast<std::size_t>(pos);
    const auto nth = column.begin() + static_cast<std::ptrdiff_t>(i);
    std::nth_element(column.begin(), nth, column.end());
    const double lower = *nth;
    const double upper = i + 1 < count ? *std::min_element(nth + 1, column.end()) : lower;
    return lower + (upper - lower) * (pos - static_cast<double>(i));
}
} // namespace

std::vector<double> applyStaticEq(const std::vector<double>& x)
{
    FinishSpectrogram spectrum = finishStft(x);
    const int frames = spectrum.frameCount;
    const auto frameCount = static_cast<std::size_t>(frames);
    const std::vector<double> power = finishPower(spectrum, 1e-18);

    // Quiet frames repeat the latest loud spectrum, so pauses don't steer the tracking.
    const std::vector<double> level = speechBandLevel(power, frames);
    const double threshold = percentile(level, 95.0) - 30.0;
    std::vector<double> held(power.size());
    std::size_t last = 0;
    for (std::size_t t = 0; t < frameCount; ++t)
    {
        if (level[t] > threshold)
            last = t;
        std::copy_n(power.begin() + static_cast<std::ptrdiff_t>(last * bins), bins,
                    held.begin() + static_cast<std::ptrdiff_t>(t * bins));
    }

    const std::vector<double> tracked = smoothOverFrames(held, frames, 28);
    const std::vector<double> narrow = smoothFractionalOctave(tracked, frames, 0.3333333333333333);
    const std::vector<double> wide = smoothFractionalOctave(tracked, frames, 4.0);

    // Tracking from 60 Hz to 18 kHz; outside it the curve is 0 too, so those bins keep a gain of 1.
    std::size_t firstTracked = 0, lastTracked = bins - 1;
    while (finishBinHz(static_cast<int>(firstTracked)) < 60.0)
        ++firstTracked;
    while (finishBinHz(static_cast<int>(lastTracked)) > 18000.0)
        --lastTracked;
    constexpr double twentiethOfLn10 = 0.11512925464970229; // ln(10) / 20

    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  for (std::size_t t = t0; t < t1; ++t)
                      for (std::size_t k = firstTracked; k <= lastTracked; ++k)
                      {
                          const std::size_t i = t * bins + k;
                          const double g = -0.07 * 10.0 * std::log10(narrow[i] / wide[i]);
                          const double gain = std::exp((g + staticEqCurve[k]) * twentiethOfLn10);
                          spectrum.bins[i] = std::complex<double>(spectrum.bins[i].real() * gain,
                                                                  spectrum.bins[i].imag() * gain);
                      }
              });
    return finishIstft(spectrum, x.size());
}

std::vector<double> reduceNoise(const std::vector<double>& x)
{
    FinishSpectrogram spectrum = finishStft(x);
    const int frames = spectrum.frameCount;
    const auto frameCount = static_cast<std::size_t>(frames);
    const std::vector<double> power = finishPower(spectrum, 1e-20);
    const std::vector<double> smoothed = smoothAcrossBins(smoothOverFrames(power, frames, 3), frames);

    const double floorGain = std::pow(10.0, -0.6);   // -12 dB
    const double c = std::exp(-0.08888888888888889); // 120 ms at 512 samples per frame
    const double minimum = floorGain * floorGain;

    // The noise profile is a low percentile of each bin's own smoothed power over the chunk.
    std::vector<double> gate(power.size());
    forBins(
        [&](std::size_t k0, std::size_t k1)
        {
            std::vector<double> column;
            for (std::size_t k = k0; k < k1; ++k)
            {
                const double noise = 1.6 * columnPercentile(smoothed, k, frameCount, 8.0, column);
                double previous = 0.0;
                for (std::size_t m = 0; m < frameCount; ++m)
                {
                    const std::size_t i = m * bins + k;
                    const double r = 1.0 - 2.0 * noise / smoothed[i];
                    double g = std::sqrt(std::clamp(r, minimum, 1.0));
                    if (m > 0)
                        g = std::max((1.0 - c) * g + c * previous, g);
                    gate[i] = g;
                    previous = g;
                }
            }
        });
    const std::vector<double> gain = smoothAcrossBins(gate, frames);

    // Broadband expander: frames far below the loud level go down by up to 10 dB.
    const std::vector<double> level = speechBandLevel(power, frames);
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

    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  for (std::size_t i = t0 * bins; i < t1 * bins; ++i)
                  {
                      const double g = broadband[i / bins] * gain[i];
                      spectrum.bins[i] =
                          std::complex<double>(spectrum.bins[i].real() * g, spectrum.bins[i].imag() * g);
                  }
              });
    return finishIstft(spectrum, x.size());
}
