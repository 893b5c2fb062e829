#include "renders/proximity_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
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
    return 20.0 * std::log10(std::abs(sum));
}
} // namespace

TEST(ProximityEq, CurveAtFullAmount)
{
    const auto& curve = proximityCurve();
    ASSERT_EQ(curve.size(), 24u);
    for (const auto& [hz, db] : curve)
        EXPECT_NEAR(proximityGainDb(hz, 1.0), db, 1e-12) << hz << " Hz";
    EXPECT_NEAR(proximityGainDb(55.0, 1.0), 13.17, 1e-12);
    EXPECT_NEAR(proximityGainDb(60.0, 1.0), 13.17, 1e-12);
    EXPECT_EQ(proximityGainDb(35.0, 1.0), 0.0);
    EXPECT_EQ(proximityGainDb(0.0, 1.0), 0.0);
    EXPECT_NEAR(proximityGainDb(15000.0, 1.0), 0.48, 1e-12);
    EXPECT_NEAR(proximityGainDb(24000.0, 1.0), 0.48, 1e-12);
    // Halfway in log frequency between two points, and halfway up the fade.
    EXPECT_NEAR(proximityGainDb(std::sqrt(1000.0 * 1259.9), 1.0), (0.53 - 0.72) / 2.0, 1e-9);
    EXPECT_NEAR(proximityGainDb(std::sqrt(35.0 * 55.0), 1.0), 13.17 / 2.0, 1e-9);
}

TEST(ProximityEq, AmountScalesTheCurveInDecibels)
{
    for (int k = 0; k <= 8192; k += 37)
    {
        const double f = k * 48000.0 / 16384.0;
        EXPECT_NEAR(proximityGainDb(f, 0.5), 0.5 * proximityGainDb(f, 1.0), 1e-12) << f << " Hz";
        EXPECT_NEAR(proximityGainDb(f, 2.0), 2.0 * proximityGainDb(f, 1.0), 1e-12) << f << " Hz";
    }
}

TEST(ProximityEq, NoAmountOrNoInputReturnsTheInput)
{
    const std::vector<float> x = {0.1f, -0.5f, 0.25f, 0.0f, 0.75f};
    EXPECT_EQ(applyProximityEq(x, 0.0), x);
    EXPECT_EQ(applyProximityEq(x, -0.3), x);
    EXPECT_TRUE(applyProximityEq({}, 1.0).empty());
}

TEST(ProximityEq, KeepsTheLengthOfShortTakes)
{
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
        for (double hz : {20.0, 70.0, 125.0, 250.0, 1000.0, 3174.8, 6349.6, 16000.0})
            EXPECT_NEAR(responseDb(y, hz), proximityGainDb(hz, amount), 0.25)
                << hz << " Hz, amount " << amount;
    }
}
