/*
 * Checks the embedded voicing kernels and the choice between them. Each kernel is loaded from its
 * resource and tested for length, tap shape, sum and frequency response; then sample rates around
 * the family limits are mapped to kernels, and the processor's offline copy is compared with the
 * 48 kHz one.
 */
#include "processor/mirelane_processor.h"
#include "processor/voicing_kernels.h"
#include "resources/embedded.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VoicingKernel.
void PrintTo(const VoicingKernel& kernel, std::ostream* os)
{
    *os << kernel.fileName;
}

namespace
{
// The order matters: the tests below pick entries by index, and 1 has to be the 48 kHz kernel.
const VoicingKernel kernels[] = {
    {"u87_fir_44100.f32", 4096, 44100.0},
    {"u87_fir_48000.f32", 4096, 48000.0},
    {"u87_fir_88200.f32", 8192, 88200.0},
    {"u87_fir_96000.f32", 8192, 96000.0},
};

// Voicing magnitude in dB, the same for every rate family.
const std::pair<double, double> responsePoints[] = {
    {20.0, 1.07},    {50.0, 1.07},    {100.0, 0.17},    {200.0, -0.11},   {500.0, 0.09},
    {1000.0, -0.38}, {2000.0, -0.14}, {3000.0, 2.12},   {5000.0, 1.88},   {8000.0, 1.12},
    {10000.0, 4.60}, {12000.0, 4.00}, {15000.0, -0.58}, {18000.0, -1.30}, {20000.0, -1.30},
};

// Evaluates the Fourier sum of the taps at one frequency. Near 0 Hz it approaches the plain tap
// sum, and 20 * log10(1.1316) = 1.07 dB matches the 20 Hz point.
double magnitudeDb(const std::vector<float>& taps, double frequency, double rate)
{
    std::complex<double> sum = 0.0;
    const double w = -2.0 * juce::MathConstants<double>::pi * frequency / rate;
    for (size_t n = 0; n < taps.size(); ++n)
        sum += (double)taps[n] * std::polar(1.0, w * (double)n);
    return 20.0 * std::log10(std::abs(sum));
}

class EmbeddedVoicingKernel : public ::testing::TestWithParam<VoicingKernel>
{
};

TEST_P(EmbeddedVoicingKernel, HasItsLengthTapRulesSumAndResponse)
{
    const VoicingKernel kernel = GetParam();
    const auto resource = mirelane::findEmbeddedResource(kernel.fileName);
    ASSERT_NE(resource.data, nullptr);
    // Four bytes per float, so 4096 taps take 16384 bytes.
    ASSERT_EQ(resource.size, (size_t)kernel.taps * 4);

    const std::vector<float> taps = loadVoicingKernel(kernel);
    ASSERT_EQ(taps.size(), (size_t)kernel.taps);

    // The first tap is the largest, so the kernel's peak comes without delay.
    EXPECT_GT(taps.front(), 0.0f);
    for (size_t i = 1; i < taps.size(); ++i)
        ASSERT_LT(std::abs(taps[i]), taps.front()) << "tap " << i;
    EXPECT_EQ(taps.back(), 0.0f);

    double sum = 0.0;
    for (float t : taps)
        sum += t;
    EXPECT_NEAR(sum, 1.1316, 1e-5);

    for (const auto& [frequency, db] : responsePoints)
        EXPECT_NEAR(magnitudeDb(taps, frequency, kernel.nominalRate), db, 0.3) << frequency << " Hz";
}

INSTANTIATE_TEST_SUITE_P(RateFamilies, EmbeddedVoicingKernel, ::testing::ValuesIn(kernels),
                         [](const ::testing::TestParamInfo<VoicingKernel>& p)
                         { return std::to_string((int)p.param.nominalRate); });

TEST(VoicingKernelChoice, EachFamilyStartsAtItsLowerBound)
{
    // Limits belong to the upper family: 45999.99 still gets entry 0 and 46000 gets entry 1. Rates
    // beyond the table, such as 8000 and 192000, use the nearest end.
    const std::pair<double, int> cases[] = {
        {8000.0, 0},  {22050.0, 0}, {44100.0, 0}, {45999.99, 0}, {46000.0, 1}, {48000.0, 1},  {67999.9, 1},
        {68000.0, 2}, {88200.0, 2}, {91999.9, 2}, {92000.0, 3},  {96000.0, 3}, {192000.0, 3},
    };
    for (const auto& [rate, index] : cases)
    {
        SCOPED_TRACE(rate);
        const VoicingKernel chosen = voicingKernelForRate(rate);
        EXPECT_STREQ(chosen.fileName, kernels[index].fileName);
        EXPECT_EQ(chosen.taps, kernels[index].taps);
        EXPECT_EQ(chosen.nominalRate, kernels[index].nominalRate);
    }
}

TEST(VoicingKernelChoice, OfflineRendersGetAFreshCopyOfTheFortyEightKilohertzKernel)
{
    MirelaneProcessor processor;
    std::vector<float> kernel = processor.makeVoicingKernel();
    EXPECT_EQ(kernel, loadVoicingKernel(kernels[1]));
    // Changing the returned vector must not show up in the next call, so no storage may be shared.
    kernel[0] = 0.0f;
    EXPECT_EQ(processor.makeVoicingKernel(), loadVoicingKernel(kernels[1]));
}
} // namespace
