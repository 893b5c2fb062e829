#include "renders/finish_analysis.h"
#include "renders/resonance_suppression.h"
#include "renders/static_eq.h"

#include "finish_stage_reference.h"
#include "finish_test_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using finish_test_signals::sine;
using finish_test_signals::voiceLike;
using finish_test_signals::whiteNoise;

namespace
{
using Stage = std::function<std::vector<double>(const std::vector<double>&)>;

struct NamedStage
{
    const char* name;
    Stage fast;
    Stage plain;
};

const NamedStage stages[] = {
    {"suppressResonances", suppressResonances, finish_reference::suppressResonances},
    {"deEss", deEss, finish_reference::deEss},
    {"applyStaticEq", applyStaticEq, finish_reference::applyStaticEq},
    {"reduceNoise", reduceNoise, finish_reference::reduceNoise},
};

double rms(const std::vector<double>& x, std::size_t from, std::size_t to)
{
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i)
        s += x[i] * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

double db(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// Level in dB of frequency hz in x[from, to) by a plain DFT sum (Hann-weighted).
double toneLevel(const std::vector<double>& x, double hz, std::size_t from, std::size_t to)
{
    std::complex<double> sum = 0.0;
    double weight = 0.0;
    for (std::size_t i = from; i < to; ++i)
    {
        const double w =
            0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i - from) / static_cast<double>(to - from));
        sum += w * x[i] * std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(i) / 48000.0);
        weight += w;
    }
    return db(2.0 * std::abs(sum) / weight);
}
// Gain in dB at hz of the stage's response to a click of 0.5 in the middle of a second of
// silence, by a plain DFT of the whole output.
double clickGainDb(const std::vector<double>& y, std::size_t at, double hz)
{
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i)
        sum += y[i] * std::polar(1.0, -2.0 * M_PI * hz * (static_cast<double>(i) - static_cast<double>(at)) /
                                          48000.0);
    return db(std::abs(sum) / 0.5);
}
} // namespace

// --- The two tables, against the rows as written -------------------------------------------

TEST(FinishTables, ResonanceSensitivityRowsRangesAndBounds)
{
    struct Row
    {
        int bin;
        double value;
    };
    const Row rows[] = {{12, 1.0},    {13, 0.348},  {24, 0.505},  {31, 0.308},  {43, 0.38},   {57, 0.475},
                        {72, 0.392},  {100, 0.552}, {128, 0.904}, {141, 1.359}, {162, 1.602}, {178, 1.572},
                        {224, 1.715}, {256, 1.591}, {300, 1.412}, {341, 1.126}, {389, 0.849}, {408, 0.864},
                        {477, 0.655}, {512, 0.696}, {589, 0.954}, {607, 0.936}, {640, 1.205}, {660, 1.742},
                        {682, 3.303}, {683, 1.0}};
    for (const Row& r : rows)
        EXPECT_EQ(resonanceSensitivity[static_cast<std::size_t>(r.bin)], r.value) << "bin " << r.bin;
    for (int k = 0; k < 1025; ++k)
    {
        const double v = resonanceSensitivity[static_cast<std::size_t>(k)];
        if (k <= 12 || k >= 683)
            EXPECT_EQ(v, 1.0) << "bin " << k;
        else
        {
            EXPECT_GE(v, 0.308) << "bin " << k;
            EXPECT_LE(v, 3.303) << "bin " << k;
        }
    }
    // The described shape: a plateau of about 1.6 to 1.7 from 3.5 to 5.5 kHz (bins 150 to 234)
    // and a trough near 11 kHz.
    for (int k = 150; k <= 234; ++k)
    {
        EXPECT_GT(resonanceSensitivity[static_cast<std::size_t>(k)], 1.45) << k;
        EXPECT_LT(resonanceSensitivity[static_cast<std::size_t>(k)], 1.75) << k;
    }
    for (int k = 460; k <= 495; ++k)
        EXPECT_LT(resonanceSensitivity[static_cast<std::size_t>(k)], 0.72) << k;
}

TEST(FinishTables, StaticEqCurveRowsRangesAndBounds)
{
    struct Row
    {
        int bin;
        double value;
    };
    const Row rows[] = {{3, 0.0},      {4, 0.126},    {15, 0.256},   {18, 0.057},   {34, 0.351},
                        {53, 0.14},    {85, -0.292},  {104, -0.413}, {133, -0.315}, {168, -0.069},
                        {213, 0.107},  {273, 0.344},  {341, 0.192},  {405, 0.134},  {469, -0.011},
                        {533, -0.144}, {597, -0.356}, {661, -0.554}, {682, -0.632}, {683, 0.0}};
    for (const Row& r : rows)
        EXPECT_EQ(staticEqCurve[static_cast<std::size_t>(r.bin)], r.value) << "bin " << r.bin;
    for (int k = 0; k < 1025; ++k)
    {
        const double v = staticEqCurve[static_cast<std::size_t>(k)];
        if (k <= 3 || k >= 683)
            EXPECT_EQ(v, 0.0) << "bin " << k;
        else
        {
            EXPECT_GE(v, -0.632) << "bin " << k;
            EXPECT_LE(v, 0.351) << "bin " << k;
        }
    }
    // A steady fall over the last rows, to -0.632 at bin 682.
    for (int k = 597; k < 682; ++k)
        EXPECT_GT(staticEqCurve[static_cast<std::size_t>(k)], staticEqCurve[static_cast<std::size_t>(k + 1)])
            << k;
}

// --- The stages ----------------------------------------------------------------------------

TEST(FinishStages, MatchThePlainEvaluation)
{
    // Voice with pauses and hiss, and a steady tone over noise: every gate and state moves.
    std::vector<double> tone = sine(1234.5, 0.2, 150000);
    const std::vector<double> floor = whiteNoise(0.003, tone.size(), 11);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] += floor[i];
    for (const std::vector<double>& x : {voiceLike(3 * 48000 + 77), tone})
        for (const NamedStage& s : stages)
        {
            const std::vector<double> fast = s.fast(x);
            const std::vector<double> plain = s.plain(x);
            ASSERT_EQ(fast.size(), x.size()) << s.name;
            ASSERT_EQ(plain.size(), x.size()) << s.name;
            for (std::size_t i = 0; i < x.size(); ++i)
                ASSERT_NEAR(fast[i], plain[i], 1e-7) << s.name << " at " << i;
        }
}

TEST(FinishStages, SilenceAndEmptyInputs)
{
    for (const NamedStage& s : stages)
    {
        for (std::size_t n : {0u, 1u, 1000u, 48000u})
        {
            const std::vector<double> y = s.fast(std::vector<double>(n, 0.0));
            ASSERT_EQ(y.size(), n) << s.name;
            for (double v : y)
                ASSERT_EQ(v, 0.0) << s.name << ", " << n << " samples";
        }
    }
}

TEST(FinishStages, ChangeOnlyAmplitudesNotTiming)
{
    // Real gains on the bins keep a click where it is and its neighbourhood symmetric enough
    // that the peak stays on its sample.
    std::vector<double> x = whiteNoise(0.001, 48000, 3);
    x[24000] = 0.8;
    for (const NamedStage& s : stages)
    {
        const std::vector<double> y = s.fast(x);
        std::size_t peak = 0;
        for (std::size_t i = 0; i < y.size(); ++i)
            if (std::abs(y[i]) > std::abs(y[peak]))
                peak = i;
        EXPECT_EQ(peak, 24000u) << s.name;
    }
}

TEST(SuppressResonances, LeavesTheLowestBinsAlone)
{
    // A 100 Hz tone plus a loud narrow peak at 2 kHz: the peak comes down, the tone (bins
    // below 258 Hz, whose 1/6-octave windows hold no weighted bin) keeps its level exactly.
    std::vector<double> x = sine(100.0, 0.3, 96000);
    const std::vector<double> peak = sine(2000.0, 0.3, 96000);
    const std::vector<double> hiss = whiteNoise(0.01, 96000, 7);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += peak[i] + hiss[i];
    const std::vector<double> y = suppressResonances(x);
    EXPECT_NEAR(toneLevel(y, 100.0, 24000, 72000), toneLevel(x, 100.0, 24000, 72000), 0.01);
    // About 3 dB at 2 kHz (sensitivity about 0.48 there).
    EXPECT_LT(toneLevel(y, 2000.0, 24000, 72000), toneLevel(x, 2000.0, 24000, 72000) - 2.0);
}

TEST(SuppressResonances, PeakReductionStopsAtTwelveDecibels)
{
    // A pure 5.25 kHz tone stands far above its 2-octave envelope: the reduction hits its
    // 12 dB limit in the tone's bins, then the 1/6-octave power mean of the reductions (the
    // limit in the bins around, less elsewhere) sets the applied gain: above -12 dB, well below 0.
    const std::vector<double> x = sine(5250.0, 0.2, 96000);
    const std::vector<double> y = suppressResonances(x);
    const double drop = toneLevel(y, 5250.0, 24000, 72000) - toneLevel(x, 5250.0, 24000, 72000);
    EXPECT_GE(drop, -12.0 - 1e-9);
    EXPECT_LT(drop, -6.0);
}

TEST(DeEss, SibilantFramesComeDown)
{
    // 1.5 s of a voiced tone, then 0.5 s with a strong tone in the 5-12 kHz band added: those
    // frames are fewer than 40 %, so all of them lie above the 60th percentile of the high
    // band's level, and only they. The reduction is a quarter of the high band's lead over the
    // 200-3000 Hz band (capped at 6 dB), in full above 5 kHz and half of it below 3.6 kHz.
    struct Case
    {
        double leadDb;
        double reduction;
    };
    for (const Case c : {Case{12.0, 3.0}, Case{20.0, 5.0}, Case{24.0, 6.0}, Case{40.0, 6.0}, Case{-6.0, 0.0}})
    {
        std::vector<double> x = sine(1000.0, 0.05, 2 * 48000);
        const std::vector<double> high = sine(8000.0, 0.05 * std::pow(10.0, c.leadDb / 20.0), x.size());
        for (std::size_t i = 72000; i < x.size(); ++i)
            x[i] += high[i];
        const std::vector<double> y = deEss(x);
        EXPECT_NEAR(toneLevel(y, 8000.0, 78000, 90000) - toneLevel(x, 8000.0, 78000, 90000), -c.reduction,
                    0.02)
            << c.leadDb << " dB lead";
        EXPECT_NEAR(toneLevel(y, 1000.0, 78000, 90000) - toneLevel(x, 1000.0, 78000, 90000),
                    -c.reduction / 2.0, 0.02)
            << c.leadDb << " dB lead";
        // Before the sibilant part nothing is active.
        EXPECT_NEAR(toneLevel(y, 1000.0, 6000, 60000) - toneLevel(x, 1000.0, 6000, 60000), 0.0, 0.01);
    }
}

TEST(DeEss, OnlyFramesAboveTheSixtiethPercentileAreActive)
{
    // The 8 kHz tone rises steadily from 20 dB under the 1 kHz tone to 30 dB over it across
    // 2 s, so the high band's level grows frame by frame and the frames above its 60th
    // percentile are those after about 1.2 s. At 1.1 s (lead 7.5 dB) nothing is active yet;
    // at 1.6 s the lead is 20 dB, a 5 dB reduction.
    const std::size_t n = 2 * 48000;
    std::vector<double> x = sine(1000.0, 0.05, n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        const double lead = -20.0 + 25.0 * t;
        x[i] += 0.05 * std::pow(10.0, lead / 20.0) * std::sin(2.0 * M_PI * 8000.0 * t);
    }
    const std::vector<double> y = deEss(x);
    const auto drop = [&](double hz, double at)
    {
        const auto from = static_cast<std::size_t>((at - 0.04) * 48000.0);
        const auto to = static_cast<std::size_t>((at + 0.04) * 48000.0);
        return toneLevel(y, hz, from, to) - toneLevel(x, hz, from, to);
    };
    EXPECT_NEAR(drop(1000.0, 1.1), 0.0, 0.01);
    EXPECT_NEAR(drop(8000.0, 1.1), 0.0, 0.01);
    EXPECT_NEAR(drop(8000.0, 1.6), -5.0, 0.3);
    EXPECT_NEAR(drop(1000.0, 1.6), -2.5, 0.15);
}

TEST(StaticEq, BinsOutsideTheTrackedRangeKeepTheirGain)
{
    // 30 Hz (bins below 60 Hz) and 20 kHz pass with a gain of exactly 1, whatever the rest does.
    std::vector<double> x = sine(30.0, 0.2, 96000);
    const std::vector<double> high = sine(20000.0, 0.2, 96000);
    const std::vector<double> mid = sine(800.0, 0.2, 96000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += high[i] + mid[i];
    const std::vector<double> y = applyStaticEq(x);
    EXPECT_NEAR(toneLevel(y, 30.0, 24000, 72000), toneLevel(x, 30.0, 24000, 72000), 0.02);
    EXPECT_NEAR(toneLevel(y, 20000.0, 24000, 72000), toneLevel(x, 20000.0, 24000, 72000), 0.001);
}

TEST(ReduceNoise, SteadyToneCountsAsNoise)
{
    // Steady over the whole chunk, the tone's smoothed power equals its own 8th percentile:
    // r = 1 - 3.2 sits below the floor, so the tone comes down by 12 dB; its frames are all
    // equally loud, so the broadband expander stays at 0 dB.
    const std::vector<double> x = sine(1000.0, 0.1, 5 * 48000);
    const std::vector<double> y = reduceNoise(x);
    EXPECT_NEAR(db(rms(y, 48000, 4 * 48000) / rms(x, 48000, 4 * 48000)), -12.0, 0.05);
}

TEST(ReduceNoise, WhiteNoiseSitsNearTheFloor)
{
    // Most bins sit at the -12 dB floor; random peaks lift a bin at once and its gain falls
    // back with the 120 ms release, so the noise as a whole comes down by somewhat less.
    const std::vector<double> x = whiteNoise(0.05, 5 * 48000, 21);
    const std::vector<double> y = reduceNoise(x);
    const double drop = db(rms(y, 48000, 4 * 48000) / rms(x, 48000, 4 * 48000));
    EXPECT_LT(drop, -8.0);
    EXPECT_GT(drop, -12.0);
}

TEST(ReduceNoise, QuietFramesMeetTheExpander)
{
    // Loud noise for the first tenth (it alone sets the 95th percentile of the 150-5000 Hz
    // level), then the same noise 30, 38, 44 or 50 dB down. The spectral gate treats the quiet
    // part alike in every case (its profile scales with it); the expander adds 0 dB at 30 dB
    // down, -5 dB at 38 dB and -10 dB from 44 dB. The state follows the upper edge of the
    // frame levels' small wobble, so it settles slightly above the steady value.
    const auto quietDrop = [](double down)
    {
        std::vector<double> x = whiteNoise(0.1, 8 * 48000, 9);
        for (std::size_t i = 48000 * 8 / 10; i < x.size(); ++i)
            x[i] *= std::pow(10.0, -down / 20.0);
        const std::vector<double> y = reduceNoise(x);
        return db(rms(y, 3 * 48000, 7 * 48000) / rms(x, 3 * 48000, 7 * 48000));
    };
    const double gateOnly = quietDrop(30.0);
    EXPECT_LT(gateOnly, -8.0);
    struct Case
    {
        double down;
        double expander;
    };
    for (const Case c : {Case{32.0, 0.0}, Case{38.0, -5.0}, Case{44.0, -10.0}, Case{50.0, -10.0}})
        EXPECT_NEAR(quietDrop(c.down) - gateOnly, c.expander, 0.6) << c.down << " dB down";
}

TEST(SuppressResonances, FlatSpectraStillGetTheKneeReduction)
{
    // Every frame of a lone click is spectrally flat (so is silence, at the 1e-18 offset):
    // the excess is 1.5 dB everywhere, the knee gives 1.6875, and each bin is turned down by
    // 0.522087078471 x 1.6875 = 0.881 dB times its sensitivity and weight, steadily, so the
    // stage acts as a fixed filter: about -1.51 dB at 5.18 kHz (sensitivity 1.713), nothing
    // below 258 Hz or from 16 kHz up.
    std::vector<double> x(48000, 0.0);
    x[24000] = 0.5;
    const std::vector<double> y = suppressResonances(x);
    EXPECT_NEAR(clickGainDb(y, 24000, 5179.7), -1.51, 0.03);
    EXPECT_NEAR(clickGainDb(y, 24000, 100.0), 0.0, 0.005);
    EXPECT_NEAR(clickGainDb(y, 24000, 20000.0), 0.0, 0.005);
}

TEST(StaticEq, AClickTakesTheFixedCurve)
{
    // A lone click: every frame is flat, the quiet frames sit far above the threshold set 30 dB
    // under the 95th percentile (which lies among them), so the held spectrum is the spectrum
    // itself, the 1/3- and 4-octave views agree and the tracking term is 0. What is left is the
    // curve, at the listed rows.
    std::vector<double> x(48000, 0.0);
    x[24000] = 0.5;
    const std::vector<double> y = applyStaticEq(x);
    struct Row
    {
        double hz, db;
    };
    for (const Row r : {Row{93.75, 0.126}, Row{351.5625, 0.256}, Row{421.875, 0.057}, Row{796.875, 0.351},
                        Row{1992.1875, -0.292}, Row{2437.5, -0.413}, Row{3937.5, -0.069},
                        Row{6398.4375, 0.344}, Row{10992.1875, -0.011}, Row{13992.1875, -0.356},
                        Row{15492.1875, -0.554}, Row{30.0, 0.0}, Row{20000.0, 0.0}})
        EXPECT_NEAR(clickGainDb(y, 24000, r.hz), r.db, 0.02) << r.hz << " Hz";
}
