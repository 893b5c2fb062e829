#include "renders/resonance_suppression.h"

#include "dsp/parallel_for.h"
#include "renders/finish_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace
{
constexpr std::size_t bins = finishBinCount;

double clamp01(double v)
{
    return std::clamp(v, 0.0, 1.0);
}

// Runs body(firstFrame, lastFrame) over the frames in blocks on the offline pool.
template <typename Body> void forFrames(int frames, const Body& body)
{
    parallelFor(frames, 16,
                [&](int first, int last)
                { body(static_cast<std::size_t>(first), static_cast<std::size_t>(last)); });
}
} // namespace

std::vector<double> suppressResonances(const std::vector<double>& x)
{
    FinishSpectrogram spectrum = finishStft(x);
    const int frames = spectrum.frameCount;
    const std::vector<double> power = finishPower(spectrum, 1e-18);
    const std::vector<double> fine = smoothFractionalOctave(power, frames, 0.166666666667);
    const std::vector<double> broad = smoothFractionalOctave(power, frames, 2.0);

    std::vector<double> weight(bins), attack(bins), release(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double f = std::max(1.0, finishBinHz(static_cast<int>(k)));
        weight[k] = clamp01(2.0 * std::log2(f / 300.0)) * clamp01(2.0 * std::log2(16000.0 / f));
        const double s = std::sqrt(std::max(100.0, finishBinHz(static_cast<int>(k))) / 1000.0);
        attack[k] = std::exp(-1.0 / std::max(0.001, 0.46875 / s));
        release[k] = std::exp(-1.0 / std::max(0.001, 7.5 / s));
    }

    // Target reduction in dB, soft knee of 6 dB around 0 dB of excess; nothing where the
    // weight is 0.
    std::vector<double> reduction(power.size());
    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  for (std::size_t t = t0; t < t1; ++t)
                      for (std::size_t k = 0; k < bins; ++k)
                      {
                          const std::size_t i = t * bins + k;
                          if (weight[k] == 0.0)
                          {
                              reduction[i] = 0.0;
                              continue;
                          }
                          const double excess = 10.0 * std::log10(fine[i] / broad[i]) + 1.5;
                          const double knee = excess <= -3.0  ? 0.0
                                              : excess >= 3.0 ? excess
                                                              : (excess + 3.0) * (excess + 3.0) / 12.0;
                          reduction[i] =
                              std::clamp(knee * 0.522087078471 * resonanceSensitivity[k], 0.0, 12.0) *
                              weight[k];
                      }
              });

    // Attack and release per bin, frames in order; the result goes on as a power ratio.
    constexpr double tenthOfLn10 = 0.23025850929940458; // ln(10) / 10
    parallelFor(static_cast<int>(bins), 64,
                [&](int first, int last)
                {
                    for (auto k = static_cast<std::size_t>(first); k < static_cast<std::size_t>(last); ++k)
                    {
                        double e = reduction[k];
                        for (std::size_t i = k; i < reduction.size(); i += bins)
                        {
                            const double r = reduction[i];
                            const double c = r > e ? attack[k] : release[k];
                            e = (1.0 - c) * r + c * e;
                            reduction[i] = e == 0.0 ? 1.0 : std::exp(e * tenthOfLn10);
                        }
                    }
                });

    // Smoothing across frequency in the power domain, so a lone deep notch spreads gently;
    // the gain 10^(-10 log10(q') / 20) is 1 / sqrt(q').
    const std::vector<double> spread = smoothFractionalOctave(reduction, frames, 0.166666666667);
    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  for (std::size_t i = t0 * bins; i < t1 * bins; ++i)
                  {
                      if (spread[i] == 1.0)
                          continue;
                      const double gain = 1.0 / std::sqrt(spread[i]);
                      spectrum.bins[i] = std::complex<double>(spectrum.bins[i].real() * gain,
                                                              spectrum.bins[i].imag() * gain);
                  }
              });
    return finishIstft(spectrum, x.size());
}

std::vector<double> deEss(const std::vector<double>& x)
{
    FinishSpectrogram spectrum = finishStft(x);
    const int frames = spectrum.frameCount;
    const std::vector<double> power = finishPower(spectrum, 1e-18);
    const std::vector<double> high = bandEnergy(power, frames, 5000.0, 12000.0);
    const std::vector<double> low = bandEnergy(power, frames, 200.0, 3000.0);

    std::vector<double> level(high.size());
    for (std::size_t t = 0; t < level.size(); ++t)
        level[t] = 10.0 * std::log10(high[t]);
    const double threshold = percentile(level, 60.0);

    const double c = std::exp(-0.26666666666666666); // 40 ms at 512 samples per frame
    std::vector<double> state(level.size());
    double s = 0.0;
    for (std::size_t t = 0; t < level.size(); ++t)
    {
        double target = 0.0;
        if (level[t] > threshold)
            target = std::clamp((10.0 * std::log10(high[t] / (low[t] + 1e-18)) - 0.0) * 0.25, 0.0, 6.0);
        s = target > s ? target : (1.0 - c) * target + c * s;
        state[t] = s;
    }

    // Full reduction from about 5 kHz up, half of it (in dB) below about 3.6 kHz.
    std::vector<double> share(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double o =
            2.0 * std::log2(std::max(1.0, finishBinHz(static_cast<int>(k))) / 3571.4285714285716);
        share[k] = 0.5 + 0.5 * clamp01(o);
    }
    constexpr double twentiethOfLn10 = 0.11512925464970229; // ln(10) / 20
    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  for (std::size_t t = t0; t < t1; ++t)
                      if (state[t] != 0.0)
                          for (std::size_t k = 0; k < bins; ++k)
                          {
                              const double gain = std::exp(-(share[k] * state[t]) * twentiethOfLn10);
                              std::complex<double>& z = spectrum.bins[t * bins + k];
                              z = std::complex<double>(z.real() * gain, z.imag() * gain);
                          }
              });
    return finishIstft(spectrum, x.size());
}
