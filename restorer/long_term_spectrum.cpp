#include "restorer/long_term_spectrum.h"

#include "restorer/fft.h"
#include "restorer/stft.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr std::size_t fftSize = 4096;
constexpr std::size_t hop = 1024;
constexpr std::size_t bins = fftSize / 2 + 1;
constexpr double binHz = 48000.0 / static_cast<double>(fftSize);
constexpr std::size_t shortestLength = 16384;
// Frame levels for the gate are measured over 150 .. 5000 Hz.
constexpr std::size_t gateBandFirst = 13;
constexpr std::size_t gateBandLast = 426;
constexpr double gateDb = 30.0;
// Gated frames are summed in fixed groups so that the sum does not depend on the threads.
constexpr std::size_t framesPerGroup = 64;

std::size_t frameCount(std::size_t length)
{
    const std::size_t pad = (hop - length % hop) % hop;
    return (length + pad) / hop + 1;
}

double binLog2Frequency(std::size_t k)
{
    return std::log2(std::max(1.0, binHz * static_cast<double>(k)));
}
} // namespace

double targetCurveGainDb(const TargetCurve& curve, double frequencyHz)
{
    if (curve.empty())
        return 0.0;
    const double x = std::log2(frequencyHz);
    if (x <= std::log2(curve.front().frequencyHz))
        return curve.front().gainDb;
    if (x >= std::log2(curve.back().frequencyHz))
        return curve.back().gainDb;
    std::size_t i = 1;
    while (std::log2(curve[i].frequencyHz) < x)
        ++i;
    const double x0 = std::log2(curve[i - 1].frequencyHz);
    const double x1 = std::log2(curve[i].frequencyHz);
    return curve[i - 1].gainDb + (x - x0) / (x1 - x0) * (curve[i].gainDb - curve[i - 1].gainDb);
}

std::vector<double> gatedSpectrumDb(const std::vector<float>& x, std::size_t length, int threads)
{
    const std::vector<double> window = sqrtHannWindow(fftSize);
    const std::size_t frames = frameCount(length);

    std::vector<double> levels(frames);
    parallelFor(frames, threads,
                [&](std::size_t begin, std::size_t end)
                {
                    StftFrame frame;
                    for (std::size_t t = begin; t < end; ++t)
                    {
                        analyseFrame(x, length, t, hop, window, frame);
                        double energy = 0.0;
                        for (std::size_t k = gateBandFirst; k <= gateBandLast; ++k)
                            energy += std::norm(frame[k]);
                        levels[t] = 10.0 * std::log10(energy + 1e-20);
                    }
                });

    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const auto gateIndex = static_cast<std::size_t>(std::floor(static_cast<double>(frames - 1) * 0.95));
    const double gate = sorted[gateIndex] - gateDb;

    const std::size_t groups = (frames + framesPerGroup - 1) / framesPerGroup;
    std::vector<double> groupPower(groups * bins, 0.0);
    parallelFor(groups, threads,
                [&](std::size_t begin, std::size_t end)
                {
                    StftFrame frame;
                    for (std::size_t group = begin; group < end; ++group)
                    {
                        double* power = &groupPower[group * bins];
                        const std::size_t last = std::min(frames, (group + 1) * framesPerGroup);
                        for (std::size_t t = group * framesPerGroup; t < last; ++t)
                        {
                            if (!(levels[t] > gate))
                                continue;
                            analyseFrame(x, length, t, hop, window, frame);
                            for (std::size_t k = 0; k < bins; ++k)
                                power[k] += std::norm(frame[k]);
                        }
                    }
                });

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

std::vector<float> matchLongTermSpectrum(const std::vector<float>& dry, const std::vector<float>& wet,
                                         double amount, double limitDb, const TargetCurve& targetCurve,
                                         int threads)
{
    const std::size_t length = std::min(dry.size(), wet.size());
    if (length < shortestLength || amount <= 0.0)
        return wet;

    const std::vector<double> dryDb = gatedSpectrumDb(dry, length, threads);
    const std::vector<double> wetDb = gatedSpectrumDb(wet, length, threads);

    std::vector<double> difference(bins);
    std::vector<double> logFrequency(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double f = std::max(1.0, binHz * static_cast<double>(k));
        difference[k] = targetCurveGainDb(targetCurve, f) + dryDb[k] - wetDb[k];
        logFrequency[k] = binLog2Frequency(k);
    }

    // Smooth over a sixth of an octave either side.
    const double width = 1.0 / 6.0;
    std::vector<double> smoothed(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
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
        if (f >= 300.0 && f <= 3000.0)
        {
            referenceSum += smoothed[k];
            ++referenceBins;
        }
    }
    const double mean = referenceSum / static_cast<double>(std::max<std::size_t>(referenceBins, 1));

    const double lowFadeStart = std::log2(40.0);
    const double lowFadeWidth = std::log2(1.5);
    const double highFadeEnd = std::log2(19200.0);
    const double highFadeWidth = std::log2(1.2);
    std::vector<double> gains(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double lowFade = std::clamp((logFrequency[k] - lowFadeStart) / lowFadeWidth, 0.0, 1.0);
        const double highFade = std::clamp((highFadeEnd - logFrequency[k]) / highFadeWidth, 0.0, 1.0);
        const double db = lowFade * highFade * amount * std::clamp(smoothed[k] - mean, -limitDb, limitDb);
        gains[k] = std::pow(10.0, db / 20.0);
    }

    const std::vector<double> window = sqrtHannWindow(fftSize);
    return overlapAddFrames(frameCount(length), hop, window, length, wet.size(), threads,
                            [&](std::size_t t, StftScratch& scratch)
                            {
                                StftFrame& spectrum = scratch.frame;
                                analyseFrame(wet, length, t, hop, window, spectrum);
                                for (std::size_t k = 0; k < bins; ++k)
                                    spectrum[k] *= gains[k];
                                mirrorHalfSpectrum(spectrum);
                                fftInPlace(spectrum, true);
                            });
}
