#include "finish_reference.h"
#include "renders/low_end_balance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
struct Tone
{
    double hz;
    double amplitude;
};

std::vector<double> tones(const std::vector<Tone>& parts, std::size_t n)
{
    std::vector<double> x(n, 0.0);
    for (std::size_t p = 0; p < parts.size(); ++p)
        for (std::size_t i = 0; i < n; ++i)
            x[i] +=
                parts[p].amplitude * std::sin(2.0 * M_PI * parts[p].hz * static_cast<double>(i) / 48000.0 +
                                              0.7 * static_cast<double>(p));
    return x;
}

// Amplitude of the hz component over the middle of x, by least squares on sine and cosine.
double amplitudeAt(const std::vector<double>& x, double hz)
{
    double ss = 0.0, sc = 0.0, cc = 0.0, xs = 0.0, xc = 0.0;
    for (std::size_t i = x.size() / 4; i < 3 * x.size() / 4; ++i)
    {
        const double a = 2.0 * M_PI * hz * static_cast<double>(i) / 48000.0;
        const double s = std::sin(a), c = std::cos(a);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double bs = (xs * cc - xc * sc) / det;
    const double bc = (xc * ss - xs * sc) / det;
    return std::hypot(bs, bc);
}

double db(double ratio)
{
    return 20.0 * std::log10(ratio);
}
} // namespace

TEST(LowEndBalance, FewerThanEightWholeFramesReturnTheProcessedSignal)
{
    std::mt19937 rng(4);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> y(40000);
    for (double& v : y)
        v = noise(rng);
    const std::vector<double> x(16383, 0.2);
    EXPECT_EQ(correctLowEndBalance(x, y), y);
    EXPECT_EQ(correctLowEndBalance(y, std::vector<double>(y.begin(), y.begin() + 16383)),
              std::vector<double>(y.begin(), y.begin() + 16383));
}

TEST(LowEndBalance, AnOverallGainIsLeftAlone)
{
    std::mt19937 rng(8);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> x(3 * 48000);
    for (double& v : x)
        v = noise(rng);
    for (const double gain : {0.01, 3.7, 400.0})
    {
        std::vector<double> y(x);
        for (double& v : y)
            v *= gain;
        const std::vector<double> out = correctLowEndBalance(x, y);
        ASSERT_EQ(out.size(), y.size());
        for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(out[i], y[i], 1e-9 * gain) << gain << " at " << i;
    }
}

TEST(LowEndBalance, LowsMoveBackWithinTheLimitsAndNothingFrom400HzUp)
{
    // The processed take's lows (below 250 Hz) lie `shiftDb` off the reference with the mids
    // unchanged; the lows come back by the difference, limited to +2 / -8 dB. Tones at 3 and 6 kHz
    // are also changed in the processed take and stay as they are, and so do the mids.
    struct Case
    {
        double shiftDb;
        double correctionDb;
    };
    const Case cases[] = {{-1.0, 1.0}, {-3.0, 2.0}, {5.0, -5.0}, {12.0, -8.0}};
    const std::vector<double> lows{100.0, 150.0, 210.0};
    const std::vector<double> mids{700.0, 1000.0, 1500.0};
    for (const Case& c : cases)
    {
        std::vector<Tone> reference, processed;
        const double shift = std::pow(10.0, c.shiftDb / 20.0);
        for (double hz : lows)
        {
            reference.push_back({hz, 0.1});
            processed.push_back({hz, 0.1 * shift});
        }
        for (double hz : mids)
        {
            reference.push_back({hz, 0.1});
            processed.push_back({hz, 0.1});
        }
        reference.push_back({6000.0, 0.05});
        processed.push_back({6000.0, 0.05 * 0.5});
        reference.push_back({3000.0, 0.05});
        processed.push_back({3000.0, 0.05 * 0.25});
        const std::size_t n = 4 * 48000;
        const std::vector<double> x = tones(reference, n);
        const std::vector<double> y = tones(processed, n);
        const std::vector<double> out = correctLowEndBalance(x, y);
        ASSERT_EQ(out.size(), n);
        for (double hz : lows)
            EXPECT_NEAR(db(amplitudeAt(out, hz) / amplitudeAt(y, hz)), c.correctionDb, 0.1)
                << c.shiftDb << " dB off, " << hz << " Hz";
        for (double hz : {700.0, 1000.0, 1500.0, 3000.0, 6000.0})
            EXPECT_NEAR(db(amplitudeAt(out, hz) / amplitudeAt(y, hz)), 0.0, 0.05)
                << c.shiftDb << " dB off, " << hz << " Hz";
    }
}

TEST(LowEndBalance, QuietFramesOfTheReferenceDoNotCount)
{
    // About four seconds of loud tones, then as long of a lone 120 Hz tone 40 dB down. The
    // processed take has its quiet part's low tone 20 dB up: those frames lie below the gate,
    // so nothing is corrected. With the quiet part only 20 dB down, they count and the lows
    // are pulled down.
    for (const double quietDb : {-40.0, -20.0})
    {
        const std::size_t half = 94 * 2048; // a whole number of analysis frames
        const std::vector<double> loud = tones({{120.0, 0.1}, {1000.0, 0.1}}, half);
        const double q = 0.1 * std::pow(10.0, quietDb / 20.0);
        const std::vector<double> quiet = tones({{120.0, q}}, half);
        const std::vector<double> quietUp = tones({{120.0, q * 10.0}}, half);
        std::vector<double> x(loud), y(loud);
        x.insert(x.end(), quiet.begin(), quiet.end());
        y.insert(y.end(), quietUp.begin(), quietUp.end());
        const std::vector<double> out = correctLowEndBalance(x, y);
        const std::vector<double> firstHalf(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(half));
        const std::vector<double> firstHalfIn(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(half));
        const double change = db(amplitudeAt(firstHalf, 120.0) / amplitudeAt(firstHalfIn, 120.0));
        if (quietDb < -30.0)
            EXPECT_NEAR(change, 0.0, 0.02);
        else
            EXPECT_LT(change, -1.0);
    }
}

TEST(LowEndBalance, MatchesTheOneThreadEvaluationAcrossChunks)
{
    // 1152001 samples: two chunks that overlap by 2 s.
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0.0, 0.05);
    const std::size_t n = 1152001;
    std::vector<double> x = tones({{90.0, 0.2}, {180.0, 0.1}, {800.0, 0.1}}, n);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        x[i] += noise(rng);
        y[i] = 0.6 * x[i] + (i > 0 ? 0.3 * x[i - 1] : 0.0);
    }
    const std::vector<double> fast = correctLowEndBalance(x, y);
    const std::vector<double> direct = reference::lowEndBalance(x, y);
    ASSERT_EQ(fast.size(), direct.size());
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_NEAR(fast[i], direct[i], 1e-12) << i;
}
