/*
 * Finds the places where a phrase in wet stops abruptly, compares how far the sound falls there in
 * wet and in dry, and mixes in a synthetic reverb of wet when its tails fall too far. The same
 * frame numbers are used on both takes, so dry and wet must be aligned in time. Phrase ends are
 * found once from frame levels; afterwards only the frames around them are transformed again, for
 * dry, for wet and for each trial gain. The impulse response is noise from a fixed seed, so equal
 * input gives an equal room.
 */
#include "restorer/ambience.h"

#include "dsp/fft.h"
#include "dsp/fft_convolution.h"
#include "dsp/parallel_for.h"
#include "dsp/stft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>

namespace
{
constexpr double rate = 48000.0;
constexpr double pi = 3.14159265358979323846;

constexpr int shortestLength = 16384;
constexpr int frameSize = 2048;
constexpr int hop = 512;
// Levels are measured over about 305 .. 6000 Hz.
constexpr std::size_t levelBandFirst = 13;
constexpr std::size_t levelBandLast = 256;
constexpr double loudBelowDb = 12.0;

// A phrase end: the 9 frames before it loud, it the first frame more than 6 dB below their
// mean, and frames 9 .. 22 after it more than 25 dB below.
constexpr int leadFrames = 9;
constexpr int fallFirst = 9;
constexpr int fallLast = 22;
// These two margins keep the frame indices in range: the earliest lead starts at frame 14 - 9 = 5,
// and the latest candidate, frames - 29, reads up to frames - 7. The first candidate therefore
// needs 43 frames, or 21504 samples; a shorter take yields no phrase end.
constexpr int firstCandidate = 14;
constexpr int framesAfterLastCandidate = 28;
constexpr double dropDb = 6.0;
constexpr double fallDb = 25.0;
// The tail is measured over frames 7 .. 22 after the end.
constexpr int tailFirst = 7;
constexpr int tailLast = 22;

constexpr int levelSteps = 7;
constexpr double roomSeconds = 0.22;
constexpr double roomPreDelayMs = 1.5;

struct Reflection
{
    double delayMs;
    double gain;
};
constexpr Reflection earlyReflections[] = {
    {3.1, 0.55}, {4.7, -0.42}, {6.3, 0.35}, {8.2, -0.28}, {10.9, 0.22},
};

// Standard normal deviates by the polar method over 53-bit uniforms, two engine outputs each.
class GaussianSource
{
  public:
    // Each accepted point (p, q) in the unit disc gives two deviates: f * p is returned now and f
    // * q is kept for the next call. The rejection loop draws a varying number of uniforms, so
    // changing the acceptance test shifts all later samples of the room.
    double next()
    {
        if (hasSaved)
        {
            hasSaved = false;
            return saved;
        }
        double p = 0.0, q = 0.0, s = 0.0;
        do
        {
            p = 2.0 * uniform() - 1.0;
            q = 2.0 * uniform() - 1.0;
            // Requiring s below 1 keeps the logarithm negative and the root real; rejecting zeros
            // keeps log(0) and ilogb(0) out of the code below.
            s = p * p + q * q;
        } while (!(s < 1.0 && p != 0.0 && q != 0.0));

        double f = 0.0;
        if (s > 1e-4)
            f = std::sqrt(-2.0 * std::log(s) / s);
        else
        {
            // Rescaled by a power of two so that s cannot underflow.
            const int e = std::ilogb(std::max(std::abs(p), std::abs(q)));
            p = std::scalbn(p, -e);
            q = std::scalbn(q, -e);
            s = p * p + q * q;
            // After scaling by 2^-e, the logarithm of the original s is log(s) + 2 e ln 2, and
            // 1.386... is 2 ln 2. The divisor stays the scaled s because p and q are scaled too,
            // so f * p comes out as it would have without scaling.
            f = std::sqrt(-2.0 * (std::log(s) + e * 1.3862943611198906) / s);
        }
        saved = f * q;
        hasSaved = true;
        return f * p;
    }

  private:
    double uniform()
    {
        // The first draw supplies the low 21 bits and the second the high 32 (2097152 is 2^21),
        // giving a value in [0, 1). They are separate statements because swapping the draws would
        // change the noise.
        const std::uint32_t a = engine();
        const std::uint32_t b = engine();
        return (static_cast<double>(b) * 2097152.0 + static_cast<double>(a >> 11)) * 0x1p-53;
    }

    std::mt19937 engine{87u};
    double saved = 0.0;
    bool hasSaved = false;
};

// Takes a copy because sorting would disturb the caller's order. The vector must not be empty: the
// even branch reads values[mid - 1].
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}
} // namespace

// The exponent -3 t / rtSeconds makes the amplitude 10^-3, or -60 dB, at t = rtSeconds, which must
// be above 0. For 0.22 s the body is about 16896 samples, and a pre-delay of 1.5 ms puts 72 zeros
// before it.
std::vector<float> makeRoomImpulse(double rtSeconds, double preDelayMs)
{
    const auto bodyLength = static_cast<std::size_t>(std::max(1.6 * rtSeconds, 0.08) * rate);
    const auto preDelay = static_cast<std::size_t>(std::max(preDelayMs * rate / 1000.0, 0.0));

    GaussianSource gauss;
    std::vector<double> body(bodyLength);
    for (std::size_t j = 0; j < bodyLength; ++j)
        body[j] = std::pow(10.0, ((static_cast<double>(j) / rate) * -3.0) / rtSeconds) * gauss.next();

    const std::size_t fadeLength = std::min<std::size_t>(bodyLength, 192);
    for (std::size_t j = 0; j < fadeLength; ++j)
        body[j] = body[j] * static_cast<double>(j) / 192.0;

    // Added after the fade-in, so that a reflection landing within the first 192 samples keeps its
    // full gain, and before the filters, so that it is coloured like the noise. An index outside
    // the body is skipped.
    for (const Reflection& r : earlyReflections)
    {
        const auto index = static_cast<long long>((preDelayMs + r.delayMs) * rate / 1000.0);
        if (index >= 0 && static_cast<std::size_t>(index) < bodyLength)
            body[static_cast<std::size_t>(index)] = 6.0 * r.gain + body[static_cast<std::size_t>(index)];
    }

    // Low-pass at 5 kHz, then high-pass at 180 Hz.
    const double a = std::exp(-2.0 * pi * 5000.0 / rate);
    const double b = std::exp(-2.0 * pi * 180.0 / rate);
    double lowPrev = 0.0, highPrev = 0.0;
    for (double& x : body)
    {
        // lowPrev is both the feedback of the low-pass and the previous input of the high-pass, so
        // it may be updated only after high has been computed.
        const double low = (1.0 - a) * x + a * lowPrev;
        const double high = ((1.0 + b) / 2.0) * (low - lowPrev) + b * highPrev;
        x = high;
        lowPrev = low;
        highPrev = high;
    }

    // Measured after filtering, since the filters change the energy. With unit energy, white input
    // gives reverb of about its own power, so the mixing gain in dB reads as a level relative to
    // wet.
    double energy = 0.0;
    for (double x : body)
        energy += x * x;
    const double norm = std::sqrt(energy);

    std::vector<float> impulse(preDelay + bodyLength, 0.0f);
    for (std::size_t j = 0; j < bodyLength; ++j)
        impulse[preDelay + j] = static_cast<float>(body[j] / norm);
    return impulse;
}

std::vector<float> restoreAmbience(const std::vector<float>& dry, const std::vector<float>& wet,
                                   double marginDb, double levelHighDb, double levelLowDb)
{
    const int n = static_cast<int>(std::min(dry.size(), wet.size()));
    if (n < shortestLength)
        return wet;

    const std::vector<double> window = sqrtHannWindow(frameSize);
    const int frames = n / hop + 1;
    // The offset makes digital silence read -200 dB instead of minus infinity, so the level
    // differences stay finite.
    auto toDb = [](double energy) { return 10.0 * std::log10(energy + 1e-20); };

    std::vector<double> levels =
        frameBandEnergies(wet, static_cast<std::size_t>(n), static_cast<std::size_t>(frames), hop, window,
                          levelBandFirst, levelBandLast);
    for (double& level : levels)
        level = toDb(level);

    // Sorted in a copy, because the search below needs the levels in time order. With 33 frames
    // the index is 32 * 0.95 = 30.4, cut to 30.
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const double loud =
        sorted[static_cast<std::size_t>(static_cast<double>(frames - 1) * 0.95)] - loudBelowDb;

    auto meanOf = [](const double* first, int count)
    {
        double sum = 0.0;
        for (int i = 0; i < count; ++i)
            sum += first[i];
        return sum / count;
    };
    std::vector<int> ends;
    for (int j = firstCandidate; j < frames - framesAfterLastCandidate; ++j)
    {
        const double lead = meanOf(&levels[static_cast<std::size_t>(j - leadFrames)], leadFrames);
        const double after =
            meanOf(&levels[static_cast<std::size_t>(j + fallFirst)], fallLast - fallFirst + 1);
        // Testing the frame before against the same lead marks only the moment of crossing. With a
        // lead of -20 dB, frame j must be below -26 dB, frame j - 1 at or above it, and the later
        // frames must average below -45 dB.
        if (lead > loud && after < lead - fallDb && levels[static_cast<std::size_t>(j)] < lead - dropDb &&
            levels[static_cast<std::size_t>(j - 1)] >= lead - dropDb)
            ends.push_back(j);
    }
    if (ends.empty())
        return wet;

    // Band level of frame j of the signal that sample(i) reads, one transform per frame.
    auto bandLevelDb = [&](int j, const auto& sample, std::vector<std::complex<double>>& buffer)
    {
        buffer.resize(frameSize);
        for (int k = 0; k < frameSize; ++k)
        {
            // Frame j is centred on sample j * hop; positions outside the shared length read as
            // silence.
            const int p = j * hop - frameSize / 2 + k;
            buffer[static_cast<std::size_t>(k)] =
                (p >= 0 && p < n) ? static_cast<double>(sample(p)) * window[static_cast<std::size_t>(k)]
                                  : 0.0;
        }
        fftInPlace(buffer, false);
        double energy = 0.0;
        for (std::size_t k = levelBandFirst; k <= levelBandLast; ++k)
            energy += std::norm(buffer[k]);
        return toDb(energy);
    };

    // Median over the phrase ends of the tail's level less the lead's; NaN without an end.
    // The ends are measured on several threads, each into its own slot.
    auto measureTailLevel = [&](const auto& sample)
    {
        // Sized beforehand so that threads write to separate elements without locking. Each range
        // of ends has its own transform buffer, reused from frame to frame.
        std::vector<double> drops(ends.size());
        parallelFor(static_cast<int>(ends.size()), 4,
                    [&](int first, int last)
                    {
                        std::vector<std::complex<double>> buffer;
                        for (int i = first; i < last; ++i)
                        {
                            const int e = ends[static_cast<std::size_t>(i)];
                            double tail = 0.0;
                            for (int f = e + tailFirst; f <= e + tailLast; ++f)
                                tail += bandLevelDb(f, sample, buffer);
                            tail /= tailLast - tailFirst + 1;
                            double lead = 0.0;
                            for (int f = e - leadFrames; f <= e - 1; ++f)
                                lead += bandLevelDb(f, sample, buffer);
                            lead /= leadFrames;
                            drops[static_cast<std::size_t>(i)] = tail - lead;
                        }
                    });
        return drops.empty() ? std::numeric_limits<double>::quiet_NaN() : median(drops);
    };

    auto drySample = [&](int i) { return dry[static_cast<std::size_t>(i)]; };
    auto wetSample = [&](int i) { return wet[static_cast<std::size_t>(i)]; };
    // Both values are drops, normally negative. If dry falls by 30 dB and marginDb is 3, the
    // target is -33, and wet is left alone from -33.5 upwards.
    const double target = measureTailLevel(drySample) - marginDb;
    const double current = measureTailLevel(wetSample);
    if (!std::isfinite(target) || !std::isfinite(current) || current >= target - 0.5)
        return wet;

    std::vector<float> reverb = convolveFft(wet, makeRoomImpulse(roomSeconds, roomPreDelayMs));

    double gain = 0.0;
    // Reads gain by reference, so one lambda serves all trial levels. gain may change only between
    // measurements, because several threads read it during one.
    auto mixedSample = [&](int i) {
        return wet[static_cast<std::size_t>(i)] +
               static_cast<float>(gain) * reverb[static_cast<std::size_t>(i)];
    };
    // a is the loud end of the search and b the quiet end, so levelHighDb must be the greater.
    // Tails still below the target move the quiet end up, otherwise the loud end comes down. Seven
    // halvings shrink a 28 dB range to about 0.22 dB; a target out of reach ends next to the
    // nearer limit.
    double a = levelHighDb, b = levelLowDb;
    for (int step = 0; step < levelSteps; ++step)
    {
        const double m = (a + b) * 0.5;
        gain = std::pow(10.0, m / 20.0);
        if (measureTailLevel(mixedSample) < target)
            b = m;
        else
            a = m;
    }
    const auto roomGain = static_cast<float>(std::pow(10.0, ((a + b) * 0.5) / 20.0));

    // The reverb is added over the whole of wet, including samples beyond the length shared with
    // dry, and not just at the phrase ends.
    std::vector<float> result = wet;
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = result[i] + roomGain * reverb[i];
    return result;
}
