#include "dsp/fft.h"
#include "restorer/level_envelope.h"
#include "restorer/long_term_spectrum.h"
#include "restorer/low_band.h"
#include "dsp/percentile.h"

#include "test_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

using test_signals::maxAbsDifference;

namespace
{
using Stage = std::function<std::vector<float>(const std::vector<float>&, const std::vector<float>&)>;

struct StageCase
{
    const char* name;
    std::size_t shortestLength;
    Stage run;
};

// Each stage with the restore job's settings.
const StageCase stages[] = {
    {"level envelope", 19200,
     [](const std::vector<float>& d, const std::vector<float>& w)
     { return matchLevelEnvelope(d, w, 1.0, 0.4, 6.0); }},
    {"low band", 4096,
     [](const std::vector<float>& d, const std::vector<float>& w)
     { return restoreLowBand(d, w, 130.0, 230.0, 18.0); }},
    {"long-term spectrum", 16384,
     [](const std::vector<float>& d, const std::vector<float>& w)
     { return matchLongTermSpectrum(d, w, 1.0, 6.0, {}); }},
};

// Mean power over [loHz, hiHz] of x's spectrum (one transform of the first 2^k samples).
double bandPowerDb(const std::vector<float>& x, double loHz, double hiHz, std::size_t size)
{
    std::vector<std::complex<double>> spectrum(size);
    for (std::size_t i = 0; i < size; ++i)
        spectrum[i] = x[i];
    fftInPlace(spectrum, false);
    double sum = 0.0;
    int count = 0;
    for (std::size_t k = 0; k <= size / 2; ++k)
    {
        const double f = 48000.0 * static_cast<double>(k) / static_cast<double>(size);
        if (f >= loHz && f <= hiHz)
        {
            sum += std::norm(spectrum[k]);
            ++count;
        }
    }
    return 10.0 * std::log10(sum / count);
}

// x with the band [loHz, hiHz] raised by gainDb (one transform over 2^k samples).
std::vector<float> boostBand(const std::vector<float>& x, double loHz, double hiHz, double gainDb)
{
    std::vector<std::complex<double>> spectrum(x.begin(), x.end());
    fftInPlace(spectrum, false);
    const std::size_t size = spectrum.size();
    const double gain = std::pow(10.0, gainDb / 20.0);
    for (std::size_t k = 1; k < size / 2; ++k)
    {
        const double f = 48000.0 * static_cast<double>(k) / static_cast<double>(size);
        if (f >= loHz && f <= hiHz)
        {
            spectrum[k] *= gain;
            spectrum[size - k] *= gain;
        }
    }
    fftInPlace(spectrum, true);
    std::vector<float> y(size);
    for (std::size_t i = 0; i < size; ++i)
        y[i] = static_cast<float>(spectrum[i].real());
    return y;
}
} // namespace

TEST(RepairStages, BelowTheirShortestLengthTheyReturnTheRestoredTake)
{
    for (const auto& stage : stages)
    {
        const std::vector<float> dry = test_signals::noise(stage.shortestLength - 1, 0.2, 1);
        const std::vector<float> wet = test_signals::noise(stage.shortestLength - 1, 0.05, 2);
        EXPECT_EQ(stage.run(dry, wet), wet) << stage.name;
    }
    // The level envelope is cut to the shorter input; the spectral stages keep wet's length.
    const std::vector<float> longWet = test_signals::noise(20000, 0.05, 3);
    const std::vector<float> shortDry = test_signals::noise(19000, 0.2, 4);
    EXPECT_EQ(matchLevelEnvelope(shortDry, longWet, 1.0, 0.4, 6.0),
              std::vector<float>(longWet.begin(), longWet.begin() + 19000));
    const std::vector<float> wet16k = test_signals::noise(16383 + 5000, 0.05, 5);
    EXPECT_EQ(matchLongTermSpectrum(std::vector<float>(16383, 0.1f), wet16k, 1.0, 6.0, {}), wet16k);
    const std::vector<float> dry = test_signals::noise(48000, 0.2, 6);
    const std::vector<float> wet = test_signals::noise(48000, 0.05, 7);
    EXPECT_EQ(matchLongTermSpectrum(dry, wet, 0.0, 6.0, {}), wet);
    EXPECT_EQ(matchLongTermSpectrum(dry, wet, -1.0, 6.0, {}), wet);
}

TEST(RepairStages, EqualTakesComeBackWithinTransformRounding)
{
    const std::vector<float> take = test_signals::voice(5 * 48000, 48000.0);
    for (const auto& stage : stages)
    {
        const std::vector<float> out = stage.run(take, take);
        ASSERT_EQ(out.size(), take.size()) << stage.name;
        EXPECT_LT(maxAbsDifference(out, take), 1e-6) << stage.name;
    }

    // A restored take that is the dry take at another gain keeps its own level.
    std::vector<float> quieter = take;
    for (auto& v : quieter)
        v *= 0.3f;
    EXPECT_LT(maxAbsDifference(matchLevelEnvelope(take, quieter, 1.0, 0.4, 6.0), quieter), 1e-7);
}

TEST(LevelEnvelope, BlockLevelsAreCentredMeanSquares)
{
    // A constant 0.1 over 48000 samples: -20 dB where the window lies inside, less at the ends.
    const std::vector<float> x(48000, 0.1f);
    const std::vector<double> levels = measureLevelEnvelope(x, x.size(), 19200);
    ASSERT_EQ(levels.size(), 100u);
    EXPECT_NEAR(levels[40], -20.0, 1e-6);
    // Block 0 covers 9600 samples of the signal out of 19200.
    EXPECT_NEAR(levels[0], 10.0 * std::log10(0.01 * 0.5 + 1e-12), 1e-6);
}

TEST(LevelEnvelope, APhraseDipIsRaisedByAtMostTheLimit)
{
    // 12 s of noise; the restored take is 10 dB down from 4 s to 7 s.
    const std::size_t length = 12 * 48000;
    const std::vector<float> dry = test_signals::noise(length, 0.1, 21);
    std::vector<float> wet = dry;
    const float dip = static_cast<float>(std::pow(10.0, -10.0 / 20.0));
    for (std::size_t i = 4 * 48000; i < 7 * 48000; ++i)
        wet[i] *= dip;

    for (double amount : {1.0, 3.0})
    {
        const std::vector<float> out = matchLevelEnvelope(dry, wet, amount, 0.4, 6.0);
        ASSERT_EQ(out.size(), length);
        double largest = -100.0;
        for (std::size_t i = 0; i < length; ++i)
            if (wet[i] != 0.0f)
                largest = test_signals::worseOf(largest, 20.0 * std::log10(std::abs(out[i] / wet[i])));
        EXPECT_LE(largest, 6.0 + 1e-5) << amount;
        // The full limit in the middle of the dip, nothing far from it.
        const std::size_t middle = 5 * 48000 + 24000;
        EXPECT_NEAR(20.0 * std::log10(std::abs(out[middle] / wet[middle])), 6.0, 1e-4) << amount;
        EXPECT_NEAR(20.0 * std::log10(std::abs(out[48000] / wet[48000])), 0.0, 1e-4) << amount;
        EXPECT_NEAR(20.0 * std::log10(std::abs(out[10 * 48000] / wet[10 * 48000])), 0.0, 1e-4) << amount;
    }
}

TEST(LevelEnvelope, TooFewActiveBlocksLeaveTheTakeAlone)
{
    // Ten 10 ms blocks rising 12 dB each: only the loudest few lie within 30 dB of the
    // 95th percentile.
    const std::size_t length = 4800;
    std::vector<float> wet(length);
    for (std::size_t i = 0; i < length; ++i)
        wet[i] = static_cast<float>(1e-6 * std::pow(10.0, static_cast<double>(i) / 480.0 * 12.0 / 20.0));
    const std::vector<float> dry = test_signals::noise(length, 0.3, 22);

    const std::vector<double> levels = measureLevelEnvelope(wet, length, 480);
    const double threshold = interpolatedPercentile(levels, 0.95) - 30.0;
    std::size_t active = 0;
    for (double level : levels)
        active += level > threshold ? 1 : 0;
    ASSERT_LT(active, 5u);
    EXPECT_EQ(matchLevelEnvelope(dry, wet, 1.0, 0.01, 6.0), wet);

    // Held at its midpoint level, the same take has enough active blocks to be corrected.
    std::vector<float> flatter = wet;
    for (auto& v : flatter)
        v = std::min(v, wet[2400]);
    EXPECT_NE(matchLevelEnvelope(dry, flatter, 1.0, 0.01, 6.0), flatter);
}

TEST(LowBand, LowsComeFromTheDryTakeAndHighsFromTheRestoredOne)
{
    const std::size_t length = 4 * 48000;
    const std::vector<float> dry =
        test_signals::sum(test_signals::tone(length, 80.0, 0.3), test_signals::tone(length, 1000.0, 0.1));
    const std::vector<float> wet = test_signals::sum(test_signals::tone(length, 80.0, 0.1, 48000.0, 1.0),
                                                     test_signals::tone(length, 1000.0, 0.3));
    const std::vector<float> out = restoreLowBand(dry, wet, 130.0, 230.0, 18.0);
    ASSERT_EQ(out.size(), length);

    const std::size_t a = 24000, b = length - 24000;
    EXPECT_NEAR(test_signals::amplitudeAt(out, 80.0, a, b), 0.3, 0.003);
    EXPECT_NEAR(test_signals::amplitudeAt(out, 1000.0, a, b), 0.3, 0.003);
    // The dry phase at 80 Hz: the difference from the dry tone is tiny.
    std::vector<float> lows(out);
    const std::vector<float> dryLow = test_signals::tone(length, 80.0, 0.3);
    const std::vector<float> wetHigh = test_signals::tone(length, 1000.0, 0.3);
    double worst = 0.0;
    for (std::size_t i = a; i < b; ++i)
        worst = test_signals::worseOf(worst, std::abs(static_cast<double>(out[i]) - dryLow[i] - wetHigh[i]));
    EXPECT_LT(worst, 0.01);

    // Midway on the log axis both takes count equally.
    const double mid = std::sqrt(130.0 * 230.0);
    const std::vector<float> dryMid = test_signals::tone(length, mid, 0.2);
    const std::vector<float> wetMid(length, 0.0f);
    EXPECT_NEAR(test_signals::amplitudeAt(restoreLowBand(dryMid, wetMid, 130.0, 230.0, 0.0), mid, a, b), 0.1,
                0.005);
}

TEST(LowBand, TheDryLowBandIsDuckedWhereTheRestoredTakeIsQuiet)
{
    // The restored take holds a 1 kHz tone except for 3 s of near silence; the dry 80 Hz
    // tone runs throughout.
    const std::size_t length = 9 * 48000;
    const std::vector<float> dry = test_signals::tone(length, 80.0, 0.3);
    std::vector<float> wet = test_signals::tone(length, 1000.0, 0.3);
    for (std::size_t i = 3 * 48000; i < 6 * 48000; ++i)
        wet[i] *= 1e-4f;
    const std::vector<float> out = restoreLowBand(dry, wet, 130.0, 230.0, 18.0);

    EXPECT_NEAR(test_signals::amplitudeAt(out, 80.0, 48000, 2 * 48000), 0.3, 0.003);
    // After the gate's release the dry low band sits 18 dB down.
    EXPECT_NEAR(test_signals::amplitudeAt(out, 80.0, 4 * 48000, 5 * 48000),
                0.3 * std::pow(10.0, -18.0 / 20.0), 0.002);
    // The gate opens again at once.
    EXPECT_NEAR(test_signals::amplitudeAt(out, 80.0, 6 * 48000 + 4096, 7 * 48000), 0.3, 0.003);
}

TEST(LongTermSpectrum, TargetCurveLookup)
{
    const TargetCurve rising = {{100.0, 0.0}, {400.0, 6.0}, {1600.0, 0.0}};
    const struct
    {
        const TargetCurve curve;
        double hz;
        double expected;
    } cases[] = {
        {{}, 1000.0, 0.0},
        {{{500.0, -2.5}}, 20.0, -2.5},
        {{{500.0, -2.5}}, 500.0, -2.5},
        {{{500.0, -2.5}}, 20000.0, -2.5},
        {rising, 50.0, 0.0},
        {rising, 100.0, 0.0},
        {rising, 200.0, 3.0},
        {rising, 400.0, 6.0},
        {rising, 800.0, 3.0},
        {rising, 1600.0, 0.0},
        {rising, 3000.0, 0.0},
        {{{100.0, 1.0}, {200.0, 2.0}}, 100.0 * std::sqrt(2.0), 1.5},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(targetCurveGainDb(c.curve, c.hz), c.expected, 1e-12) << c.hz;
}

TEST(LongTermSpectrum, AStrongerDryOctaveIsMatchedUpToTheLimit)
{
    const std::size_t length = 1u << 19; // about 11 s
    const std::vector<float> wet = test_signals::noise(length, 0.05, 31);
    const std::vector<float> dry = boostBand(wet, 8000.0 / std::sqrt(2.0), 8000.0 * std::sqrt(2.0), 10.0);
    const std::vector<float> out = matchLongTermSpectrum(dry, wet, 1.0, 6.0, {});
    ASSERT_EQ(out.size(), length);

    EXPECT_NEAR(bandPowerDb(out, 7000.0, 9000.0, length) - bandPowerDb(wet, 7000.0, 9000.0, length), 6.0,
                0.1);
    // The amount scales the clamped 10 dB: 0.5 x 6 and 1.5 x 6, not the clamp of 5 and 15.
    for (const double amount : {0.5, 1.5})
    {
        const std::vector<float> scaled = matchLongTermSpectrum(dry, wet, amount, 6.0, {});
        EXPECT_NEAR(bandPowerDb(scaled, 7000.0, 9000.0, length) - bandPowerDb(wet, 7000.0, 9000.0, length),
                    6.0 * amount, 0.15)
            << amount;
    }
    EXPECT_NEAR(bandPowerDb(out, 500.0, 4000.0, length) - bandPowerDb(wet, 500.0, 4000.0, length), 0.0, 0.1);
    EXPECT_NEAR(bandPowerDb(out, 13000.0, 15000.0, length) - bandPowerDb(wet, 13000.0, 15000.0, length), 0.0,
                0.1);

    // A difference that is the same at every frequency yields no correction.
    std::vector<float> louder = wet;
    for (auto& v : louder)
        v *= 3.0f;
    EXPECT_LT(maxAbsDifference(matchLongTermSpectrum(louder, wet, 1.0, 6.0, {}), wet), 1e-6);
}

TEST(LongTermSpectrum, AConstantCurveHasNoEffect)
{
    const std::size_t length = 6 * 48000;
    const std::vector<float> dry = test_signals::voice(length, 48000.0, 41);
    const std::vector<float> wet =
        boostBand(test_signals::voice(1u << 19, 48000.0, 41), 2000.0, 5000.0, -4.0);
    const std::vector<float> plain = matchLongTermSpectrum(dry, wet, 1.0, 6.0, {});
    for (const TargetCurve& curve : {TargetCurve{{1000.0, 4.0}}, TargetCurve{{100.0, -3.0}, {10000.0, -3.0}}})
        EXPECT_LT(maxAbsDifference(matchLongTermSpectrum(dry, wet, 1.0, 6.0, curve), plain), 1e-6);

    // A 3 dB per octave curve tilts the result: more at 8 kHz than at 1 kHz.
    const TargetCurve tilt = {{1000.0, 0.0}, {8000.0, 9.0}};
    const std::vector<float> tilted = matchLongTermSpectrum(wet, wet, 1.0, 6.0, tilt);
    const double at1k =
        bandPowerDb(tilted, 900.0, 1100.0, 1u << 19) - bandPowerDb(wet, 900.0, 1100.0, 1u << 19);
    const double at8k =
        bandPowerDb(tilted, 7500.0, 8500.0, 1u << 19) - bandPowerDb(wet, 7500.0, 8500.0, 1u << 19);
    EXPECT_GT(at8k - at1k, 5.0);
}
