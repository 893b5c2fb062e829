#include "renders/finish_analysis.h"

#include "finish_stage_reference.h"
#include "finish_test_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using finish_test_signals::sine;

namespace
{
std::vector<double> ramp(std::size_t n)
{
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = std::sin(0.001 * static_cast<double>(i * i % 100003)) +
               0.3 * std::cos(0.37 * static_cast<double>(i));
    return x;
}

// A frames x 1025 matrix whose values differ everywhere.
std::vector<double> matrix(int frames)
{
    std::vector<double> v(static_cast<std::size_t>(frames) * 1025);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = 1.0 + std::sin(0.7 * static_cast<double>(i)) * std::sin(0.0013 * static_cast<double>(i));
    return v;
}

void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}
} // namespace

TEST(FinishWindow, SquareRootOfThePeriodicHann)
{
    const FinishWindowTable& w = finishWindow();
    ASSERT_EQ(w.values.size(), 2048u);
    EXPECT_EQ(&w, &finishWindow());
    EXPECT_EQ(w.values[0], 0.0);
    EXPECT_NEAR(w.values[1024], 1.0, 1e-15);
    EXPECT_NEAR(w.values[512], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(w.values[1], std::sin(M_PI / 2048.0), 1e-14);
    // sum of sin(pi j / N) over j = cot(pi / (2N)).
    EXPECT_NEAR(w.sum, 1.0 / std::tan(M_PI / 4096.0), 1e-9);
}

TEST(FinishStft, FrameCounts)
{
    struct Case
    {
        std::size_t length;
        int frames;
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{512, 2}, Case{513, 3}, Case{8192, 17}, Case{8193, 18}})
    {
        const FinishSpectrogram s = finishStft(std::vector<double>(c.length, 0.25));
        EXPECT_EQ(s.frameCount, c.frames) << c.length;
        EXPECT_EQ(s.bins.size(), static_cast<std::size_t>(c.frames) * 1025u) << c.length;
    }
}

TEST(FinishStft, MatchesTheOneFramePerTransformEvaluation)
{
    for (std::size_t n : {1u, 700u, 5000u, 48000u})
    {
        const std::vector<double> x = ramp(n);
        const FinishSpectrogram fast = finishStft(x);
        const FinishSpectrogram plain = finish_reference::stft(x);
        ASSERT_EQ(fast.frameCount, plain.frameCount);
        for (std::size_t i = 0; i < fast.bins.size(); ++i)
        {
            ASSERT_NEAR(fast.bins[i].real(), plain.bins[i].real(), 1e-12) << n << " at " << i;
            ASSERT_NEAR(fast.bins[i].imag(), plain.bins[i].imag(), 1e-12) << n << " at " << i;
        }
        const std::vector<double> back = finishIstft(plain, n);
        expectClose(back, finish_reference::istft(plain, n), 1e-12);
    }
}

TEST(FinishStft, BinsAreScaledByTheWindowSum)
{
    // A full-scale sine on bin 128 reads 0.5 there (its image at -3 kHz leaks in a few parts
    // per million), since the window sums to its own gain.
    const FinishSpectrogram s = finishStft(sine(3000.0, 1.0, 48000));
    EXPECT_NEAR(std::abs(s.bins[40 * 1025 + 128]), 0.5, 1e-5);
    EXPECT_NEAR(std::abs(s.bins[40 * 1025 + 64]), 0.0, 1e-4);
}

TEST(FinishStft, ResynthesisReturnsTheSignal)
{
    for (std::size_t n : {1u, 511u, 512u, 513u, 2047u, 2048u, 2049u, 8192u, 30001u})
    {
        const std::vector<double> x = ramp(n);
        const std::vector<double> y = finishIstft(finishStft(x), n);
        expectClose(y, x, 1e-12);
    }
    EXPECT_TRUE(finishIstft(finishStft({}), 0).empty());
}

TEST(FinishStft, ShorterOrLongerOutputs)
{
    const std::vector<double> x = ramp(3000);
    const FinishSpectrogram s = finishStft(x);
    const std::vector<double> shorter = finishIstft(s, 1000);
    expectClose(shorter, std::vector<double>(x.begin(), x.begin() + 1000), 1e-12);
    // Past the last frame's reach the output stays zero.
    const std::vector<double> longer = finishIstft(s, 6000);
    ASSERT_EQ(longer.size(), 6000u);
    for (std::size_t i = 3000; i < 6000; ++i)
        ASSERT_NEAR(longer[i], 0.0, 1e-12) << i;
}

TEST(Percentile, DocumentedValues)
{
    EXPECT_EQ(percentile({}, 50.0), 0.0);
    EXPECT_EQ(percentile({7.5}, 0.0), 7.5);
    EXPECT_EQ(percentile({7.5}, 95.0), 7.5);
    EXPECT_NEAR(percentile({4.0, 2.0, 1.0, 3.0}, 60.0), 2.8, 1e-12);
    EXPECT_NEAR(percentile({4.0, 2.0, 1.0, 3.0}, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(percentile({4.0, 2.0, 1.0, 3.0}, 100.0), 4.0, 1e-12);
    // 11 values 0..10 (shuffled): p = 95 sits at 9.5, p = 8 at 0.8.
    const std::vector<double> v = {3, 9, 0, 10, 1, 7, 2, 8, 5, 4, 6};
    EXPECT_NEAR(percentile(v, 95.0), 9.5, 1e-12);
    EXPECT_NEAR(percentile(v, 8.0), 0.8, 1e-12);
}

TEST(SmoothFractionalOctave, DocumentedHalfWidths)
{
    // Over values k^2, the mean over [lo, hi) tells the window; expected windows come from the
    // documented half-widths, cut at the spectrum's edges.
    std::vector<double> squares(2 * 1025);
    for (std::size_t i = 0; i < squares.size(); ++i)
        squares[i] = static_cast<double>((i % 1025) * (i % 1025));
    const auto meanOfSquares = [](int i, int d)
    {
        const int lo = std::max(0, i - d), hi = std::min(1025, i + d + 1);
        double s = 0.0;
        for (int k = lo; k < hi; ++k)
            s += static_cast<double>(k) * k;
        return s / (hi - lo);
    };
    struct Case
    {
        double octaves;
        int bin;
        int halfWidth;
    };
    const Case cases[] = {
        {0.166666666667, 0, 1},
        {0.166666666667, 25, 1},
        {0.166666666667, 100, 6},
        {0.166666666667, 512, 30},
        {0.166666666667, 1024, 59},
        {0.3333333333333333, 0, 1},
        {0.3333333333333333, 25, 3},
        {0.3333333333333333, 100, 12},
        {0.3333333333333333, 512, 59},
        {0.3333333333333333, 1024, 119},
        {2.0, 0, 1},
        {2.0, 25, 19},
        {2.0, 100, 75},
        {2.0, 512, 384},
        {2.0, 1024, 768},
        {4.0, 0, 1},
        {4.0, 25, 47},
        {4.0, 100, 188},
        {4.0, 512, 960},
        {4.0, 1024, 1920},
        // Ties to even: 4.5 gives 4 at bin 6, 7.5 gives 8 at bin 10.
        {2.0, 6, 4},
        {2.0, 10, 8},
        {2.0, 1, 1},
    };
    for (const Case& c : cases)
    {
        const std::vector<double> r = smoothFractionalOctave(squares, 2, c.octaves);
        ASSERT_EQ(r.size(), squares.size());
        const double expected = meanOfSquares(c.bin, c.halfWidth);
        EXPECT_NEAR(r[static_cast<std::size_t>(c.bin)], expected, 1e-9 * (1.0 + expected))
            << c.octaves << " octaves, bin " << c.bin;
        EXPECT_NEAR(r[1025 + static_cast<std::size_t>(c.bin)], expected, 1e-9 * (1.0 + expected));
        // A neighbouring half-width would read differently, unless both cover the spectrum.
        if (c.bin - c.halfWidth > 0 || c.bin + c.halfWidth < 1024)
            EXPECT_GT(std::abs(meanOfSquares(c.bin, c.halfWidth + 1) - expected), 1e-3);
    }
}

TEST(SmoothFractionalOctave, MatchesThePlainMeanAndLeavesNoFramesZero)
{
    const std::vector<double> v = matrix(37);
    for (double octaves : {0.166666666667, 0.3333333333333333, 2.0, 4.0})
        expectClose(smoothFractionalOctave(v, 37, octaves), finish_reference::smoothOctave(v, 37, octaves),
                    1e-12);
    for (int frames : {0, -3})
    {
        const std::vector<double> r = smoothFractionalOctave(v, frames, 2.0);
        ASSERT_EQ(r.size(), v.size());
        for (double x : r)
            ASSERT_EQ(x, 0.0);
    }
}

TEST(SmoothOverFrames, WindowsAndEdges)
{
    // Frame t holds t + 1 in every bin; a window clamps at the edges.
    const int frames = 40;
    std::vector<double> v(static_cast<std::size_t>(frames) * 1025);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<double>(i / 1025 + 1);
    const auto expected = [&](int t, int from, int to)
    {
        double s = 0.0;
        for (int j = from; j <= to; ++j)
            s += std::clamp(j, 0, frames - 1) + 1;
        return s / (to - from + 1);
    };
    const std::vector<double> r28 = smoothOverFrames(v, frames, 28);
    const std::vector<double> r3 = smoothOverFrames(v, frames, 3);
    for (int t : {0, 1, 13, 14, 20, 26, 27, 39})
        for (int k : {0, 500, 1024})
        {
            const std::size_t i = static_cast<std::size_t>(t * 1025 + k);
            EXPECT_NEAR(r28[i], expected(t, t - 14, t + 13), 1e-12) << t;
            EXPECT_NEAR(r3[i], expected(t, t - 1, t + 1), 1e-12) << t;
        }
    // The middle of the 28-frame window, away from the edges: frames 6..33 hold 7..34.
    EXPECT_NEAR(r28[20 * 1025], 20.5, 1e-12);

    const std::vector<double> m = matrix(300);
    for (int width : {1, 3, 28, 29})
        expectClose(smoothOverFrames(m, 300, width), finish_reference::smoothFrames(m, 300, width), 1e-12);
}

TEST(SmoothOverFrames, OneFrameComesBackForAnyWidth)
{
    const std::vector<double> v = matrix(1);
    for (int width : {1, 3, 28, 1000})
        expectClose(smoothOverFrames(v, 1, width), v, 1e-12);
}

TEST(SmoothAcrossBins, FiveBinMeanClampedAtTheEdges)
{
    const std::vector<double> v = matrix(3);
    const std::vector<double> r = smoothAcrossBins(v, 3);
    expectClose(r, finish_reference::smoothBins(v, 3), 1e-12);
    const std::size_t f = 1025; // second frame
    EXPECT_NEAR(r[f], (3 * v[f] + v[f + 1] + v[f + 2]) / 5.0, 1e-12);
    EXPECT_NEAR(r[f + 1024], (v[f + 1022] + v[f + 1023] + 3 * v[f + 1024]) / 5.0, 1e-12);
    EXPECT_NEAR(r[f + 600], (v[f + 598] + v[f + 599] + v[f + 600] + v[f + 601] + v[f + 602]) / 5.0, 1e-12);
}

TEST(BandEnergy, EdgesAreInclusive)
{
    // Bin k holds 2^-k in frame 0 and k in frame 1, so sums name their bins.
    std::vector<double> p(2 * 1025);
    for (std::size_t k = 0; k < 1025; ++k)
    {
        p[k] = std::ldexp(1.0, -static_cast<int>(k % 60));
        p[1025 + k] = static_cast<double>(k);
    }
    const auto sumBins = [](int lo, int hi) { return (lo + hi) * (hi - lo + 1) / 2.0; };
    struct Case
    {
        double lowHz, highHz;
        int firstBin, lastBin;
    };
    for (const Case c : {Case{150, 5000, 7, 213}, Case{200, 3000, 9, 128}, Case{5000, 12000, 214, 512},
                         Case{3000, 3000, 128, 128}, Case{0, 24000, 0, 1024}})
    {
        const std::vector<double> e = bandEnergy(p, 2, c.lowHz, c.highHz);
        ASSERT_EQ(e.size(), 2u);
        EXPECT_NEAR(e[1], sumBins(c.firstBin, c.lastBin), 1e-9) << c.lowHz << " to " << c.highHz;
    }
    EXPECT_EQ(bandEnergy(p, 2, 3000, 3000)[0], p[128]);
    EXPECT_EQ(bandEnergy(p, 2, 3010, 3020)[1], 0.0);
}

// --- Integrated loudness -----------------------------------------------------------------

namespace
{
double sineLoudness(double hz, double peak)
{
    return finish_test_signals::steadySineLufs(hz, peak);
}

// Steps of 1 s of 997 Hz tone, each at its own peak (0 for silence).
std::vector<double> staircase(const std::vector<double>& peaks)
{
    std::vector<double> x;
    for (double peak : peaks)
    {
        const std::vector<double> step = sine(997.0, peak, 48000);
        x.insert(x.end(), step.begin(), step.end());
    }
    return x;
}
} // namespace

TEST(MeasureIntegratedLoudness, SineReadsItsReferenceLevel)
{
    // BS.1770 puts a 997 Hz full-scale sine at -3.01 LUFS (0.691 offsets the K-weighting's gain).
    EXPECT_NEAR(sineLoudness(997.0, 1.0), -3.01, 0.005);
    EXPECT_NEAR(measureIntegratedLoudness(sine(997.0, 1.0, 3 * 48000)), -3.01, 0.01);
    EXPECT_NEAR(measureIntegratedLoudness(sine(997.0, 0.1, 3 * 48000)), -23.01, 0.01);
    EXPECT_NEAR(measureIntegratedLoudness(sine(1000.0, 1.0, 3 * 48000)), sineLoudness(1000.0, 1.0), 0.005);
    // The shelf and the high-pass act away from 1 kHz.
    for (double hz : {40.0, 100.0, 4000.0, 10000.0})
        EXPECT_NEAR(measureIntegratedLoudness(sine(hz, 0.5, 3 * 48000)), sineLoudness(hz, 0.5), 0.02) << hz;
}

TEST(MeasureIntegratedLoudness, SilenceHitsTheGateOrTheFloor)
{
    EXPECT_DOUBLE_EQ(measureIntegratedLoudness(std::vector<double>(19200, 0.0)), -70.0);
    EXPECT_DOUBLE_EQ(measureIntegratedLoudness(std::vector<double>(100000, 0.0)), -70.0);
    EXPECT_NEAR(measureIntegratedLoudness(std::vector<double>(19199, 0.0)), -200.691, 1e-9);
    EXPECT_NEAR(measureIntegratedLoudness({}), -200.691, 1e-9);
}

TEST(MeasureIntegratedLoudness, GatesDecideAStaircase)
{
    // Six 1 s steps of 997 Hz (a whole number of cycles per step): three at one level, three
    // at another. Of the 57 blocks, 27 lie in the first half, 27 in the second, and blocks 27,
    // 28 and 29 hold 3/4, 1/2 and 1/4 of their length in the first half. The expected values
    // count the blocks that pass each gate by hand.
    const auto peakAt = [](double lufs) { return std::pow(10.0, (lufs - sineLoudness(997.0, 1.0)) / 20.0); };
    const auto power = [](double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); };
    const auto lufsOf = [](double meanPower) { return 10.0 * std::log10(meanPower) - 0.691; };
    const auto halves = [&](double first, double second)
    {
        return staircase(
            {peakAt(first), peakAt(first), peakAt(first), peakAt(second), peakAt(second), peakAt(second)});
    };
    const auto straddling = [&](double first, double second, int j)
    { return (1.0 - j / 4.0) * power(first) + j / 4.0 * power(second); };

    struct Case
    {
        double first, second;
    };
    for (const Case c : {Case{-20.0, -29.0}, Case{-20.0, -34.0}, Case{-66.0, -74.0}, Case{-65.0, -65.0}})
    {
        std::vector<double> blocks(27, power(c.first));
        for (int j = 1; j <= 3; ++j)
            blocks.push_back(straddling(c.first, c.second, j));
        blocks.insert(blocks.end(), 27, power(c.second));

        double sum = 0.0;
        int count = 0;
        for (double b : blocks)
            if (lufsOf(b) > -70.0)
            {
                sum += b;
                ++count;
            }
        const double relative = lufsOf(sum / count) - 10.0;
        double gatedSum = 0.0;
        int gatedCount = 0;
        for (double b : blocks)
            if (lufsOf(b) > -70.0 && lufsOf(b) > relative)
            {
                gatedSum += b;
                ++gatedCount;
            }
        const double expected = lufsOf(gatedSum / gatedCount);
        EXPECT_NEAR(measureIntegratedLoudness(halves(c.first, c.second)), expected, 0.02)
            << c.first << " then " << c.second;
    }

    // The cases above sit on both sides of each gate, with margins the measurement keeps:
    // -20 then -34: the relative threshold is near -33, so the -34 half is dropped (a -20 LU
    // gate would keep it and read about 3 LU lower) while -29 is kept; -66 then -74: the
    // -74 half and the last straddling block (about -70.3) fail the -70 gate; all at -65: a
    // gate at -60 would leave no block and read -70.
    EXPECT_NEAR(measureIntegratedLoudness(halves(-20.0, -34.0)),
                lufsOf((27 * power(-20.0) + straddling(-20.0, -34.0, 1) + straddling(-20.0, -34.0, 2) +
                        straddling(-20.0, -34.0, 3)) /
                       30.0),
                0.02);
    EXPECT_NEAR(
        measureIntegratedLoudness(halves(-66.0, -74.0)),
        lufsOf((27 * power(-66.0) + straddling(-66.0, -74.0, 1) + straddling(-66.0, -74.0, 2)) / 29.0), 0.02);
    EXPECT_NEAR(measureIntegratedLoudness(halves(-65.0, -65.0)), -65.0, 0.02);
}

TEST(MeasureIntegratedLoudness, ShortSignalsAreMeasuredUngated)
{
    EXPECT_NEAR(measureIntegratedLoudness(sine(997.0, 0.1, 9600)), -23.01, 0.1);
    // Ungated: 0.1 s of tone then 0.2 s of silence reads the mean over all of it.
    std::vector<double> x = sine(997.0, 0.1, 4800);
    x.resize(14400, 0.0);
    EXPECT_NEAR(measureIntegratedLoudness(x), -23.01 + 10.0 * std::log10(1.0 / 3.0), 0.15);
}
