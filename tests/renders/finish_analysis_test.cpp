#include "renders/finish_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
std::vector<double> sine(double hz, double peak, std::size_t n)
{
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = peak * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0);
    return x;
}
} // namespace

TEST(MeasureIntegratedLoudness, SineReadsItsReferenceLevel)
{
    EXPECT_NEAR(measureIntegratedLoudness(sine(997.0, 1.0, 3 * 48000)), -3.01, 0.01);
    EXPECT_NEAR(measureIntegratedLoudness(sine(997.0, 0.1, 3 * 48000)), -23.01, 0.01);
}

TEST(MeasureIntegratedLoudness, SilenceHitsTheGateOrTheFloor)
{
    EXPECT_DOUBLE_EQ(measureIntegratedLoudness(std::vector<double>(19200, 0.0)), -70.0);
    EXPECT_DOUBLE_EQ(measureIntegratedLoudness(std::vector<double>(100000, 0.0)), -70.0);
    EXPECT_NEAR(measureIntegratedLoudness(std::vector<double>(19199, 0.0)), -200.691, 1e-9);
    EXPECT_NEAR(measureIntegratedLoudness({}), -200.691, 1e-9);
}

TEST(MeasureIntegratedLoudness, QuietPassagesFallBelowTheRelativeGate)
{
    // Two seconds of tone then two seconds 30 dB down: the quiet blocks are gated out, and the
    // three blocks across the step count with 3/4, 1/2 and 1/4 of the power (18.5 of 20 blocks).
    std::vector<double> x = sine(997.0, 0.1, 4 * 48000);
    for (std::size_t i = 2 * 48000; i < x.size(); ++i)
        x[i] *= std::pow(10.0, -30.0 / 20.0);
    EXPECT_NEAR(measureIntegratedLoudness(x), -23.01 + 10.0 * std::log10(18.5 / 20.0), 0.02);
}

TEST(MeasureIntegratedLoudness, ShortSignalsAreMeasuredUngated)
{
    const std::vector<double> x = sine(997.0, 0.1, 9600);
    EXPECT_NEAR(measureIntegratedLoudness(x), -23.01, 0.1);
}
