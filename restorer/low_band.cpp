/*
 * Replaces the low end of one recording with that of another by mixing their spectra bin by bin.
 * Two tables are prepared first: a weight per bin from the crossover and a gain per frame from a
 * gate driven by wet's level. The gate has to run through the frames in order because each release
 * step builds on the previous value. The mixing callback afterwards just reads both tables, so it
 * does not depend on the order in which frames are processed.
 */
#include "restorer/low_band.h"

#include "dsp/percentile.h"
#include "dsp/stft.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr std::size_t fftSize = 4096;
constexpr std::size_t hop = 1024;
constexpr std::size_t bins = fftSize / 2 + 1;
constexpr double binHz = 48000.0 / static_cast<double>(fftSize);
// Frame levels are measured over 150 .. 2000 Hz.
constexpr std::size_t levelBandFirst = 13;
// Bin 13 lies at 152.3 Hz and bin 170 at 1992.2 Hz, with bins 11.71875 Hz apart.
constexpr std::size_t levelBandLast = 170;
constexpr double gateFloorDb = 45.0;
// The gate is shut 45 dB below the 95th percentile level and fully open 15 dB above that point.
// With the percentile at -20 dB it opens from -65 to -50 dB.
constexpr double gateRangeDb = 15.0;
} // namespace

// crossoverLowHz must be above zero and below crossoverHighHz, otherwise the logarithm or the
// division by span breaks down.
std::vector<float> restoreLowBand(const std::vector<float>& dry, const std::vector<float>& wet,
                                  double crossoverLowHz, double crossoverHighHz, double duckDb)
{
    const std::size_t n = wet.size();
    if (n < fftSize)
        return wet;

    const std::vector<double> window = sqrtHannWindow(fftSize);
    double windowSum = 0.0;
    for (double w : window)
        windowSum += w;
    const std::size_t frames = stftFrameCount(n, hop);

    // Level of each frame, from the restored take only.
    std::vector<double> levels =
        frameBandEnergies(wet, n, frames, hop, window, levelBandFirst, levelBandLast);
    // This scaling shifts all levels equally, so it cancels against floorDb except near the 1e-20
    // floor.
    const double levelScale = windowSum * windowSum;
    for (double& level : levels)
        level = 10.0 * std::log10(level / levelScale + 1e-20);

    // Gate per frame: open at once, release by W per frame toward the current opening.
    const double floorDb = interpolatedPercentile(levels, 0.95) - gateFloorDb;
    // exp(-1024 / 2880) is about 0.70 per frame, a time constant of 60 ms at 48 kHz. After a
    // sudden stop the opening runs 1, 0.70, 0.49, 0.34.
    const double release = std::exp(-static_cast<double>(hop) / 2880.0);
    std::vector<double> gains(frames);
    auto opening = [&](double level) { return std::clamp((level - floorDb) / gateRangeDb, 0.0, 1.0); };
    // Starting at the first frame's own opening avoids a false fade at the beginning.
    double g = opening(levels[0]);
    for (std::size_t t = 0; t < frames; ++t)
    {
        const double target = opening(levels[t]);
        g = target > g ? target : (1.0 - release) * target + release * g;
        // An open gate gives 0 dB and a closed one -duckDb; half open with a duckDb of 12 gives -6
        // dB, a factor of about 0.5.
        gains[t] = std::pow(10.0, -(1.0 - g) * duckDb / 20.0);
    }

    // Weight of the dry spectrum per bin.
    const double pi = 3.14159265358979323846;
    const double span = std::log(crossoverHighHz / crossoverLowHz);
    std::vector<double> dryWeight(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double f = std::max(1.0, binHz * static_cast<double>(k));
        // r runs from 0 at the lower crossover to 1 at the upper one. Between 100 and 400 Hz, 200
        // Hz gives r = 0.5 and equal weights.
        const double r = std::log(f / crossoverLowHz) / span;
        dryWeight[k] = (std::cos(pi * std::clamp(r, 0.0, 1.0)) + 1.0) * 0.5;
    }

    // Restored and dry frame share a transform; the two frames of a pair share the inverse.
    return overlapAddFrames(frames, hop, window, n, n,
                            [&](std::size_t t, StftScratch& scratch)
                            {
                                StftFrame* mixed[2] = {&scratch.first, &scratch.second};
                                for (std::size_t f = 0; f < 2; ++f)
                                {
                                    // When t is the last frame, the clamp keeps the second index
                                    // inside gains.
                                    const std::size_t frame = std::min(t + f, frames - 1);
                                    analyseFramePair(wet, frame, dry, frame, n, hop, window, scratch.frame);
                                    const double gain = gains[frame];
                                    StftFrame& y = *mixed[f];
                                    for (std::size_t k = 0; k < bins; ++k)
                                    {
                                        std::complex<double> x, d;
                                        splitPackedSpectrum(scratch.frame, k, x, d);
                                        const double m = dryWeight[k];
                                        // The gate gain scales the dry share alone and wet does
                                        // not fill the gap, so where m is 1 a closed gate lowers
                                        // the output by the full duckDb.
                                        y[k] =
                                            std::complex<double>((1.0 - m) * x.real() + m * gain * d.real(),
                                                                 (1.0 - m) * x.imag() + m * gain * d.imag());
                                    }
                                }
                                inverseFramePair(scratch.first, scratch.second, scratch.frame);
                            });
}
