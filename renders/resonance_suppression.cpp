/*
 * Lowers parts of a short-time spectrum with real gains and transforms it back, in two separate
 * stages. The resonance stage compares a finely and a broadly smoothed spectrum per frame, smooths
 * the resulting reduction over time and then over frequency, and applies it bin by bin. The
 * de-esser derives one reduction per frame from two band energies and spreads it over the bins by
 * a fixed share. Both keep their spectrogram in the caller's FinishScratch, so one scratch must
 * not serve two calls at once. Work is split by frames where frames are independent, and by bins
 * or not at all where a state runs through time.
 */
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

void suppressResonancesInto(const std::vector<double>& x, std::vector<double>& out, FinishScratch& scratch)
{
    FinishSpectrogram& spectrum = scratch.spectrum;
    finishStftInto(x, spectrum);
    const int frames = spectrum.frameCount;
    const FractionalOctaveSmoother fine(0.166666666667);
    const FractionalOctaveSmoother broad(2.0);

    std::vector<double> weight(bins), attack(bins), release(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double f = std::max(1.0, finishBinHz(static_cast<int>(k)));
        // The weight rises from 0 at 300 Hz to 1 at about 424 Hz, and falls from 1 at about 11.3
        // kHz to 0 at 16 kHz.
        weight[k] = clamp01(2.0 * std::log2(f / 300.0)) * clamp01(2.0 * std::log2(16000.0 / f));
        // Time constants shrink with the square root of frequency. At 1 kHz s is 1, giving 0.46875
        // frames (5 ms) of attack and 7.5 frames (80 ms) of release; at 4 kHz both are halved.
        // Below 100 Hz they stop growing.
        const double s = std::sqrt(std::max(100.0, finishBinHz(static_cast<int>(k))) / 1000.0);
        attack[k] = std::exp(-1.0 / std::max(0.001, 0.46875 / s));
        release[k] = std::exp(-1.0 / std::max(0.001, 7.5 / s));
    }

    // Target reduction in dB, soft knee of 6 dB around 0 dB of excess; nothing where the
    // weight is 0. Power and the two envelopes are rows of one frame at a time.
    std::vector<double>& reduction = scratch.matrix;
    // Row t starts at t * bins. Old contents don't matter, since the next pass writes each entry
    // before it is read.
    reduction.resize(spectrum.bins.size());
    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  // These buffers belong to one block, so threads don't share them.
                  std::vector<double> power(bins), narrow(bins), wide(bins), sums(bins + 1);
                  for (std::size_t t = t0; t < t1; ++t)
                  {
                      finishFramePower(&spectrum.bins[t * bins], 1e-18, power.data());
                      fine.smooth(power.data(), narrow.data(), sums.data());
                      broad.smooth(power.data(), wide.data(), sums.data());
                      double* r = &reduction[t * bins];
                      for (std::size_t k = 0; k < bins; ++k)
                      {
                          if (weight[k] == 0.0)
                          {
                              r[k] = 0.0;
                              continue;
                          }
                          // The 1.5 dB offset means that a bin level with its surroundings already
                          // lies inside the knee.
                          const double excess = 10.0 * std::log10(narrow[k] / wide[k]) + 1.5;
                          // The parabola meets both straight parts: 0 at -3 dB, 0.75 at 0 dB and
                          // 36 / 12 = 3 at +3 dB.
                          const double knee = excess <= -3.0  ? 0.0
                                              : excess >= 3.0 ? excess
                                                              : (excess + 3.0) * (excess + 3.0) / 12.0;
                          // The 12 dB limit applies before the weight. With a sensitivity and
                          // weight of 1, an excess of 10 dB asks for about 5.2 dB.
                          r[k] = std::clamp(knee * 0.522087078471 * resonanceSensitivity[k], 0.0, 12.0) *
                                 weight[k];
                      }
                  }
              });

    // Attack and release per bin, frames in order (bins side by side within a block); the
    // result goes on as a power ratio.
    constexpr double tenthOfLn10 = 0.23025850929940458; // ln(10) / 10
    const auto frameCount = static_cast<std::size_t>(std::max(frames, 0));
    // The recursion needs its frames in order but keeps bins apart, so this pass is shared out by
    // bins.
    parallelFor(static_cast<int>(bins), 64,
                [&](int first, int last)
                {
                    const auto k0 = static_cast<std::size_t>(first);
                    const auto k1 = static_cast<std::size_t>(last);
                    // Starting from the first frame's own reduction avoids a fade-in at the
                    // beginning.
                    std::vector<double> e(reduction.begin() + static_cast<std::ptrdiff_t>(k0),
                                          reduction.begin() + static_cast<std::ptrdiff_t>(k1));
                    for (std::size_t t = 0; t < frameCount; ++t)
                    {
                        double* row = &reduction[t * bins];
                        for (std::size_t k = k0; k < k1; ++k)
                        {
                            const double r = row[k];
                            double& state = e[k - k0];
                            // A growing reduction uses the attack, a shrinking one the release. At
                            // 1 kHz a jump from 0 to 6 dB reaches about 5.3 dB within one frame.
                            const double c = r > state ? attack[k] : release[k];
                            state = (1.0 - c) * r + c * state;
                            // Overwrites dB with a power ratio, so 3 dB becomes about 2; the
                            // smoothing below relies on that form. A state of 0 gives exactly 1
                            // without calling exp.
                            row[k] = state == 0.0 ? 1.0 : std::exp(state * tenthOfLn10);
                        }
                    }
                });

    // Smoothing across frequency in the power domain, so a lone deep notch spreads gently;
    // the gain 10^(-10 log10(q') / 20) is 1 / sqrt(q').
    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  std::vector<double> spread(bins), sums(bins + 1);
                  for (std::size_t t = t0; t < t1; ++t)
                  {
                      fine.smooth(&reduction[t * bins], spread.data(), sums.data());
                      std::complex<double>* z = &spectrum.bins[t * bins];
                      for (std::size_t k = 0; k < bins; ++k)
                      {
                          // A ratio of exactly 1 means no reduction, and the bin keeps its value
                          // bit for bit.
                          if (spread[k] == 1.0)
                              continue;
                          // A ratio of 4 gives a gain of 0.5, about -6 dB.
                          const double gain = 1.0 / std::sqrt(spread[k]);
                          z[k] = std::complex<double>(z[k].real() * gain, z[k].imag() * gain);
                      }
                  }
              });
    // After the forward transform x serves only for its length, which is why out may be x itself.
    finishIstftInto(spectrum, x.size(), out);
}

std::vector<double> suppressResonances(const std::vector<double>& x)
{
    // A fresh scratch suits a single call; repeated calls can keep their buffers by using the Into
    // form.
    FinishScratch scratch;
    std::vector<double> out;
    suppressResonancesInto(x, out, scratch);
    return out;
}

void deEssInto(const std::vector<double>& x, std::vector<double>& out, FinishScratch& scratch)
{
    FinishSpectrogram& spectrum = scratch.spectrum;
    finishStftInto(x, spectrum);
    const int frames = spectrum.frameCount;
    const auto frameCount = static_cast<std::size_t>(std::max(frames, 0));
    const FinishBand highBand = finishBand(5000.0, 12000.0);
    const FinishBand lowBand = finishBand(200.0, 3000.0);
    std::vector<double> high(frameCount), low(frameCount);
    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  std::vector<double> power(bins);
                  for (std::size_t t = t0; t < t1; ++t)
                  {
                      finishFramePower(&spectrum.bins[t * bins], 1e-18, power.data());
                      high[t] = finishBandSum(power.data(), highBand);
                      low[t] = finishBandSum(power.data(), lowBand);
                  }
              });
    std::vector<double> level(high.size());
    for (std::size_t t = 0; t < level.size(); ++t)
        level[t] = 10.0 * std::log10(high[t]);
    // The threshold comes from the signal itself, so it follows the overall level. Roughly the
    // loudest 40 % of frames in the high band can exceed it, and a perfectly even level never
    // does.
    const double threshold = percentile(level, 60.0);

    const double c = std::exp(-0.26666666666666666); // 40 ms at 512 samples per frame
    std::vector<double> state(level.size());
    double s = 0.0;
    for (std::size_t t = 0; t < level.size(); ++t)
    {
        double target = 0.0;
        // A quarter of the band ratio in dB: 12 dB gives 3 dB, 24 dB or more gives the full 6, and
        // a high band weaker than the low one gives 0. The small addend prevents division by zero.
        if (level[t] > threshold)
            target = std::clamp((10.0 * std::log10(high[t] / (low[t] + 1e-18)) - 0.0) * 0.25, 0.0, 6.0);
        // The reduction rises at once and falls gradually: with a target of 0, 6 dB becomes about
        // 4.6 dB one frame later. Each value depends on the previous one, so this loop must run in
        // order.
        s = target > s ? target : (1.0 - c) * target + c * s;
        state[t] = s;
    }

    // Full reduction from about 5 kHz up, half of it (in dB) below about 3.6 kHz.
    std::vector<double> share(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        // The ramp spans half an octave, from 0 at 3571 Hz to 1 at about 5051 Hz. The floor of 1
        // Hz keeps the logarithm finite at bin 0.
        const double o =
            2.0 * std::log2(std::max(1.0, finishBinHz(static_cast<int>(k))) / 3571.4285714285716);
        share[k] = 0.5 + 0.5 * clamp01(o);
    }
    constexpr double twentiethOfLn10 = 0.11512925464970229; // ln(10) / 20
    forFrames(frames,
              [&](std::size_t t0, std::size_t t1)
              {
                  // Frames without any reduction are skipped and keep their spectrum exactly.
                  for (std::size_t t = t0; t < t1; ++t)
                      if (state[t] != 0.0)
                          for (std::size_t k = 0; k < bins; ++k)
                          {
                              // With a state of 6 dB, a bin at 3 kHz goes down by 3 dB and one at
                              // 8 kHz by 6 dB, a gain of about 0.5.
                              const double gain = std::exp(-(share[k] * state[t]) * twentiethOfLn10);
                              std::complex<double>& z = spectrum.bins[t * bins + k];
                              z = std::complex<double>(z.real() * gain, z.imag() * gain);
                          }
              });
    finishIstftInto(spectrum, x.size(), out);
}

std::vector<double> deEss(const std::vector<double>& x)
{
    FinishScratch scratch;
    std::vector<double> out;
    deEssInto(x, out, scratch);
    return out;
}
