/*
 * Compares the average spectra of two recordings and turns the difference into one fixed gain per
 * bin, applied to the second recording by overlap-add. matchLongTermSpectrum calls gatedSpectrumDb
 * once for each input over the same number of samples. Both curves therefore share window, frame
 * grid and scale, and constant factors cancel when they are subtracted. The gate is relative to
 * each input's own loud frames, so a plain level difference does not change which frames are
 * counted.
 */
#include "restorer/long_term_spectrum.h"

#include "dsp/fft.h"
#include "dsp/parallel_for.h"
#include "dsp/stft.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr std::size_t fftSize = 4096;
constexpr std::size_t hop = 1024;
constexpr std::size_t bins = fftSize / 2 + 1;
constexpr double binHz = 48000.0 / static_cast<double>(fftSize);
// About 0.34 s at 48 kHz, or four whole transforms; with less shared signal matchLongTermSpectrum
// applies no correction.
constexpr std::size_t shortestLength = 16384;
// Frame levels for the gate are measured over 150 .. 5000 Hz.
constexpr std::size_t gateBandFirst = 13;
// Bins are 48000 / 4096 = 11.71875 Hz apart, so bin 13 lies at 152.3 Hz and bin 426 at 4992.2 Hz.
// Both indices have to be worked out again if fftSize changes.
constexpr std::size_t gateBandLast = 426;
constexpr double gateDb = 30.0;
// Gated frames are summed in fixed groups so that the sum does not depend on how the
// groups are spread over threads.
constexpr std::size_t framesPerGroup = 64;

// The floor of 1 Hz keeps bin 0 from becoming minus infinity; bin 1 already lies at 11.7 Hz, so no
// other bin is touched.
double binLog2Frequency(std::size_t k)
{
    return std::log2(std::max(1.0, binHz * static_cast<double>(k)));
}
} // namespace

// Works in two passes: a cheap band level for each frame sets the gate, then the frames above it
// are transformed and their bin powers averaged. There must be at least one frame, because frames
// - 1 is unsigned and indexes the sorted levels.
std::vector<double> gatedSpectrumDb(const std::vector<float>& x, std::size_t length)
{
    const std::vector<double> window = sqrtHannWindow(fftSize);
    const std::size_t frames = stftFrameCount(length, hop);

    std::vector<double> levels =
        frameBandEnergies(x, length, frames, hop, window, gateBandFirst, gateBandLast);
    for (double& level : levels)
        level = 10.0 * std::log10(level + 1e-20);

    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    // With 50 frames, 49 * 0.95 = 46.55 gives index 46, so a few unusually loud frames do not set
    // the gate.
    const auto gateIndex = static_cast<std::size_t>(std::floor(static_cast<double>(frames - 1) * 0.95));
    // The gate lies 30 dB below one of the levels, so at least that frame passes. If all frames
    // have zero energy, their levels are -200 dB, the gate is -230 dB and all are counted.
    const double gate = sorted[gateIndex] - gateDb;

    // Within a group, consecutive loud frames share a transform.
    const std::size_t groups = (frames + framesPerGroup - 1) / framesPerGroup;
    // One row of bins per group lets threads add without locks. The division rounds up: 130 frames
    // make three groups, the last with two frames.
    std::vector<double> groupPower(groups * bins, 0.0);
    parallelFor(static_cast<int>(groups), 1,
                [&](int first, int last)
                {
                    const auto begin = static_cast<std::size_t>(first);
                    const auto end = static_cast<std::size_t>(last);
                    StftFrame packed;
                    std::vector<std::size_t> loud;
                    for (std::size_t group = begin; group < end; ++group)
                    {
                        loud.clear();
                        for (std::size_t t = group * framesPerGroup;
                             t < std::min(frames, (group + 1) * framesPerGroup); ++t)
                            if (levels[t] > gate)
                                loud.push_back(t);
                        double* power = &groupPower[group * bins];
                        // Pairs follow the list of loud frames, not the time axis: loud frames 3,
                        // 7 and 8 give the pairs (3, 7) and (8, none).
                        for (std::size_t i = 0; i < loud.size(); i += 2)
                        {
                            // A lone last frame is paired with one that lies wholly past the signal.
                            const bool both = i + 1 < loud.size();
                            analyseFramePair(x, loud[i], x, both ? loud[i + 1] : frames + 2, length, hop,
                                             window, packed);
                            for (std::size_t k = 0; k < bins; ++k)
                            {
                                std::complex<double> x0, x1;
                                splitPackedSpectrum(packed, k, x0, x1);
                                power[k] += std::norm(x0);
                                if (both)
                                    power[k] += std::norm(x1);
                            }
                        }
                    }
                });

    // This must use the same strict comparison as the selection above, or the divisor would not
    // match the number of frames summed.
    std::size_t counted = 0;
    for (double level : levels)
        if (level > gate)
            ++counted;
    std::vector<double> power(bins, 0.0);
    for (std::size_t group = 0; group < groups; ++group)
        for (std::size_t k = 0; k < bins; ++k)
            power[k] += groupPower[group * bins + k];

    const auto divisor = static_cast<double>(std::max<std::size_t>(counted, 1));
    std::vector<double> spectrum(bins);
    for (std::size_t k = 0; k < bins; ++k)
        spectrum[k] = 10.0 * std::log10(power[k] / divisor + 1e-20);
    return spectrum;
}

// limitDb must not be negative, since std::clamp needs its lower bound to be no greater than its
// upper one.
std::vector<float> matchLongTermSpectrum(const std::vector<float>& dry, const std::vector<float>& wet,
                                         double amount, double limitDb, const TargetCurve& targetCurve)
{
    const std::size_t length = std::min(dry.size(), wet.size());
    if (length < shortestLength || amount <= 0.0)
        return wet;

    const std::vector<double> dryDb = gatedSpectrumDb(dry, length);
    const std::vector<double> wetDb = gatedSpectrumDb(wet, length);

    std::vector<double> difference(bins);
    std::vector<double> logFrequency(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double f = std::max(1.0, binHz * static_cast<double>(k));
        // This is the gain in dB that wet lacks: with dry at -40, wet at -46 and a target of +2,
        // the bin asks for +8.
        difference[k] = targetCurveGainDb(targetCurve, f) + dryDb[k] - wetDb[k];
        logFrequency[k] = binLog2Frequency(k);
    }

    // Smooth over a sixth of an octave either side.
    const double width = 1.0 / 6.0;
    std::vector<double> smoothed(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        // The reach is fixed in octaves, so it widens in bins with frequency. Bin 8 averages
        // nothing but itself, as bin 9 is already 0.170 octave away, while bin 1000 averages bins
        // 891 to 1122.
        std::size_t a = k;
        while (a > 0 && logFrequency[k] - logFrequency[a - 1] <= width)
            --a;
        std::size_t b = k;
        while (b < bins - 1 && logFrequency[b + 1] - logFrequency[k] <= width)
            ++b;
        double sum = 0.0;
        for (std::size_t j = a; j <= b; ++j)
            sum += difference[j];
        smoothed[k] = sum / static_cast<double>(b - a + 1);
    }

    // The correction neither raises nor lowers 300 .. 3000 Hz on average.
    double referenceSum = 0.0;
    std::size_t referenceBins = 0;
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double f = binHz * static_cast<double>(k);
        // Both limits are inclusive: bins 26 to 256 count, bin 256 being exactly 3000 Hz.
        if (f >= 300.0 && f <= 3000.0)
        {
            referenceSum += smoothed[k];
            ++referenceBins;
        }
    }
    const double mean = referenceSum / static_cast<double>(std::max<std::size_t>(referenceBins, 1));

    // On the log axis the low fade rises from 0 at 40 Hz to 1 at 40 * 1.5 = 60 Hz, and the high
    // fade falls from 1 at 19200 / 1.2 = 16000 Hz to 0 at 19200 Hz.
    const double lowFadeStart = std::log2(40.0);
    const double lowFadeWidth = std::log2(1.5);
    const double highFadeEnd = std::log2(19200.0);
    const double highFadeWidth = std::log2(1.2);
    std::vector<double> gains(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double lowFade = std::clamp((logFrequency[k] - lowFadeStart) / lowFadeWidth, 0.0, 1.0);
        const double highFade = std::clamp((highFadeEnd - logFrequency[k]) / highFadeWidth, 0.0, 1.0);
        // The limit acts before amount and fades: a deviation of 9 dB with a limit of 6 and an
        // amount of 0.5 gives 3 dB. Where a fade is 0 the result is 0 dB, a gain of exactly 1.
        const double db = lowFade * highFade * amount * std::clamp(smoothed[k] - mean, -limitDb, limitDb);
        gains[k] = std::pow(10.0, db / 20.0);
    }

    // The gains are real and even in k, so they apply to two packed frames at once.
    std::vector<double> fullGains(fftSize);
    // The upper half mirrors the lower, so index 2049 takes the gain of bin 2047. Without this
    // symmetry the two packed frames would leak into each other.
    for (std::size_t k = 0; k < fftSize; ++k)
        fullGains[k] = gains[k < bins ? k : fftSize - k];
    const std::vector<double> window = sqrtHannWindow(fftSize);
    return overlapAddFrames(stftFrameCount(length, hop), hop, window, length, wet.size(),
                            [&](std::size_t t, StftScratch& scratch)
                            {
                                StftFrame& packed = scratch.frame;
                                analyseFramePair(wet, t, wet, t + 1, length, hop, window, packed);
                                for (std::size_t k = 0; k < fftSize; ++k)
                                    packed[k] *= fullGains[k];
                                fftInPlace(packed, true);
                            });
}
