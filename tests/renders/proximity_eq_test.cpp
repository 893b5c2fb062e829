/*
 * Checks the proximity equaliser in two layers: the gain curve in decibels, and the linear-phase
 * filter that applies it to samples. The curve is compared with a listed copy through
 * listedGainDb, a separate interpolation that also feeds the direct evaluation of the filter taps.
 * The filter is probed with single clicks, whose output is the impulse response, and responseDb
 * turns that output into a gain at one frequency. Clicks sit far enough from both ends for the
 * whole response to fit.
 */
#include "renders/proximity_eq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

namespace
{
// Gain in dB of the response y at frequency hz (48 kHz), by a plain DFT sum.
double responseDb(const std::vector<float>& y, double hz)
{
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i)
        sum +=
            static_cast<double>(y[i]) * std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(i) / 48000.0);
    // The sum is not divided by the input's spectrum, so it is a gain only for a click of height
    // 1. The click's position changes the phase alone, which abs drops.
    return 20.0 * std::log10(std::abs(sum));
}
} // namespace

TEST(ProximityEq, CurveAtFullAmount)
{
    const auto& curve = proximityCurve();
    ASSERT_EQ(curve.size(), 24u);
    for (const auto& [hz, db] : curve)
        EXPECT_NEAR(proximityGainDb(hz, 1.0), db, 1e-12) << hz << " Hz";
    // Below the first point at 62.5 Hz the curve holds 13.17 dB, and the fade only starts under 55
    // Hz. At 35 Hz and below the gain is exactly 0 dB.
    EXPECT_NEAR(proximityGainDb(55.0, 1.0), 13.17, 1e-12);
    EXPECT_NEAR(proximityGainDb(60.0, 1.0), 13.17, 1e-12);
    EXPECT_EQ(proximityGainDb(35.0, 1.0), 0.0);
    EXPECT_EQ(proximityGainDb(0.0, 1.0), 0.0);
    // Above the last point, 12699.2 Hz, the last value holds up to half the sample rate.
    EXPECT_NEAR(proximityGainDb(15000.0, 1.0), 0.48, 1e-12);
    EXPECT_NEAR(proximityGainDb(24000.0, 1.0), 0.48, 1e-12);
    // Halfway in log frequency between two points, and halfway up the fade.
    EXPECT_NEAR(proximityGainDb(std::sqrt(1000.0 * 1259.9), 1.0), (0.53 - 0.72) / 2.0, 1e-9);
    // The geometric mean is the midpoint in log frequency: about 43.9 Hz, where half of 13.17 dB
    // remains.
    EXPECT_NEAR(proximityGainDb(std::sqrt(35.0 * 55.0), 1.0), 13.17 / 2.0, 1e-9);
}

TEST(ProximityEq, AmountScalesTheCurveInDecibels)
{
    for (int k = 0; k <= 8192; k += 37)
    {
        // Frequencies of the bins of a 16384-point transform at 48 kHz, about 2.93 Hz apart.
        const double f = k * 48000.0 / 16384.0;
        EXPECT_NEAR(proximityGainDb(f, 0.5), 0.5 * proximityGainDb(f, 1.0), 1e-12) << f << " Hz";
        // Amounts above 1 keep scaling, so the amount must not be clamped to 1.
        EXPECT_NEAR(proximityGainDb(f, 2.0), 2.0 * proximityGainDb(f, 1.0), 1e-12) << f << " Hz";
    }
}

TEST(ProximityEq, NoAmountOrNoInputReturnsTheInput)
{
    const std::vector<float> x = {0.1f, -0.5f, 0.25f, 0.0f, 0.75f};
    EXPECT_EQ(applyProximityEq(x, 0.0), x);
    // A negative amount counts as none. The comparison is exact, so the samples must come back
    // without passing through the filter.
    EXPECT_EQ(applyProximityEq(x, -0.3), x);
    EXPECT_TRUE(applyProximityEq({}, 1.0).empty());
}

TEST(ProximityEq, KeepsTheLengthOfShortTakes)
{
    // The lengths run from one sample to either side of 8192, half the filter length, where
    // padding and trimming are easiest to get wrong.
    for (std::size_t n : {1u, 2u, 100u, 8191u, 8193u})
    {
        std::vector<float> x(n, 0.0f);
        x[0] = 0.5f;
        EXPECT_EQ(applyProximityEq(x, 1.0).size(), n);
    }
}

TEST(ProximityEq, ClickKeepsItsIndex)
{
    for (double amount : {0.3, 1.0})
    {
        const std::size_t n = 50000, at = 23456;
        std::vector<float> x(n, 0.0f);
        x[at] = 0.5f;
        const std::vector<float> y = applyProximityEq(x, amount);
        ASSERT_EQ(y.size(), n);
        std::size_t peak = 0;
        // The strict comparison keeps the earliest of equal peaks, so a peak shared with an
        // earlier sample would fail the check.
        for (std::size_t i = 0; i < n; ++i)
            if (std::abs(y[i]) > std::abs(y[peak]))
                peak = i;
        EXPECT_EQ(peak, at) << "amount " << amount;
        // Linear phase: the response is symmetric about the click.
        for (std::size_t d = 1; d < 2000; d += 97)
            EXPECT_NEAR(y[at + d], y[at - d], 1e-6f) << "offset " << d;
    }
}

TEST(ProximityEq, ResponseFollowsTheCurve)
{
    const std::size_t n = 40000, at = 20000;
    std::vector<float> x(n, 0.0f);
    x[at] = 1.0f;
    for (double amount : {1.0, 0.5})
    {
        const std::vector<float> y = applyProximityEq(x, amount);
        // 20 Hz lies under the fade and expects 0 dB. The tolerance leaves room for the window,
        // which smooths the curve's corners and so keeps the filter from meeting it exactly.
        for (double hz : {20.0, 70.0, 125.0, 250.0, 1000.0, 3174.8, 6349.6, 16000.0})
            EXPECT_NEAR(responseDb(y, hz), proximityGainDb(hz, amount), 0.25)
                << hz << " Hz, amount " << amount;
    }
}

namespace
{
// The close-microphone curve as the design lists it: (Hz, dB at full amount).
const std::vector<std::pair<double, double>> listedCurve = {
    {62.5, 13.17}, {78.7, 13.17},   {99.2, 9.12},    {125, 6.59},   {157.5, 4.83},   {198.4, 3.45},
    {250, 2.61},   {315, 0.44},     {396.9, 0.66},   {500, -0.26},  {630, -0.19},    {793.7, -0.11},
    {1000, 0.53},  {1259.9, -0.72}, {1587.4, 0.06},  {2000, 0.70},  {2519.8, -1.85}, {3174.8, -2.64},
    {4000, -2.51}, {5039.7, -2.32}, {6349.6, -3.86}, {8000, -3.29}, {10079.4, 0.20}, {12699.2, 0.48},
};

// The listed curve at f, with the fade below 55 Hz, interpolated in log2 frequency.
double listedGainDb(double f, double amount)
{
    // The floor of 1 Hz keeps the logarithm finite at 0 Hz, where the fade is 0 anyway.
    const double e = std::log2(std::max(1.0, f));
    const double fade = std::clamp((e - std::log2(35.0)) / std::log2(55.0 / 35.0), 0.0, 1.0);
    double c;
    if (e <= std::log2(listedCurve.front().first))
        c = listedCurve.front().second;
    else if (e >= std::log2(listedCurve.back().first))
        c = listedCurve.back().second;
    else
    {
        std::size_t j = 1;
        // Stops at the first point at or above f. The branches before have ruled out both ends, so
        // j stays in range; at 1000 Hz it lands on that point and the fraction is 1, giving 0.53.
        while (std::log2(listedCurve[j].first) < e)
            ++j;
        const double e0 = std::log2(listedCurve[j - 1].first), e1 = std::log2(listedCurve[j].first);
        c = listedCurve[j - 1].second +
            (e - e0) / (e1 - e0) * (listedCurve[j].second - listedCurve[j - 1].second);
    }
    // The fade scales decibels, not linear gain, so it brings the response to 0 dB and never to
    // silence.
    return c * amount * fade;
}
} // namespace

TEST(ProximityEq, GainFollowsTheListedCurve)
{
    for (const auto& [hz, db] : listedCurve)
    {
        EXPECT_NEAR(proximityGainDb(hz, 1.0), db, 1e-9) << hz << " Hz";
        EXPECT_NEAR(proximityGainDb(hz, 0.4), 0.4 * db, 1e-9) << hz << " Hz";
    }
    // Multiplying by 1.037 spaces the frequencies evenly in log frequency, so the sweep meets the
    // fade, both held ends and the stretches between points.
    for (double f = 20.0; f < 20000.0; f *= 1.037)
        EXPECT_NEAR(proximityGainDb(f, 1.0), listedGainDb(f, 1.0), 1e-9) << f << " Hz";
}

TEST(ProximityEq, ImpulseResponseIsTheWindowedDesign)
{
    // A unit click comes out as the FIR itself, centred on the click: tap 8192 + d of the
    // design, evaluated here directly as the cosine sum of the listed curve's real, symmetric
    // spectrum under the periodic Hann window.
    const std::size_t n = 40000, at = 20000;
    std::vector<float> x(n, 0.0f);
    x[at] = 1.0f;
    for (double amount : {1.0, 0.6})
    {
        const std::vector<float> y = applyProximityEq(x, amount);
        std::vector<double> g(8193);
        for (std::size_t k = 0; k <= 8192; ++k)
            g[k] = std::pow(10.0, listedGainDb(static_cast<double>(k) * 48000.0 / 16384.0, amount) / 20.0);
        for (int d : {0, 1, -1, 7, 40, -40, 300, 1500, -1500, 4000, 6000, -6000, 7000, 8000})
        {
            // Bins 0 and 8192 have no mirror image and count once; the others stand for a mirrored
            // pair and count twice.
            double h = g[0] + g[8192] * std::cos(M_PI * d);
            for (std::size_t k = 1; k < 8192; ++k)
                h += 2.0 * g[k] * std::cos(2.0 * M_PI * static_cast<double>(k) * d / 16384.0);
            h /= 16384.0;
            // The window is 1 at d = 0 and falls to about 0.0014 at d = 8000, so far taps nearly
            // vanish.
            const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * (8192.0 + d) / 16384.0);
            // The index is computed in signed arithmetic because d can be negative. The absolute
            // part of the tolerance covers taps too small for a relative one.
            EXPECT_NEAR(y[static_cast<std::size_t>(static_cast<long>(at) + d)], window * h,
                        2e-7 + 1e-5 * std::abs(window * h))
                << "offset " << d << ", amount " << amount;
        }
    }
}

TEST(ProximityEq, ResponseAtTheListedPoints)
{
    // The filtered click's spectrum at each listed frequency, against the listed dB.
    const std::size_t n = 40000, at = 20000;
    std::vector<float> x(n, 0.0f);
    x[at] = 1.0f;
    const std::vector<float> y = applyProximityEq(x, 1.0);
    // The listed points are the corners of the curve, where the window's smoothing shows most,
    // hence 0.3 dB.
    for (const auto& [hz, db] : listedCurve)
        EXPECT_NEAR(responseDb(y, hz), db, 0.3) << hz << " Hz";
}
