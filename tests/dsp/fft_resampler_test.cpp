/*
 * Checks the in-place FFT and the windowed-sinc resampler against definitions, closed-form values
 * and slower reference implementations. The FFT tests fix sign, scaling and accuracy, then require
 * exact agreement with recurrenceFft. The resampler tests cover output length, time alignment and
 * gain, then compare the fast evaluation with a direct one, and finally require that a conversion
 * done in parts equals the whole. Tolerances are absolute where a formula is the reference, while
 * equality is exact where two routes must perform the same arithmetic.
 */
#include "dsp/fft.h"
#include "dsp/resampler.h"
#include "close_to_direct.h"
#include "direct_resampler.h"
#include "recurrence_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;
using Spectrum = std::vector<std::complex<double>>;

// Sums the definition in quadratic time: negative exponent forward, positive exponent and division
// by n for the inverse.
Spectrum naiveDft(const Spectrum& x, bool inverse)
{
    const std::size_t n = x.size();
    Spectrum y(n);
    const double sign = inverse ? 1.0 : -1.0;
    for (std::size_t k = 0; k < n; ++k)
    {
        std::complex<double> acc = 0.0;
        // Reducing k * m modulo n keeps the angle under one turn, where sine and cosine lose less
        // precision: for n = 2048 and k = m = 2047 the product 4190209 becomes 1.
        for (std::size_t m = 0; m < n; ++m)
            acc += x[m] * std::polar(1.0, sign * 2.0 * pi * static_cast<double>((k * m) % n) /
                                              static_cast<double>(n));
        y[k] = inverse ? acc / static_cast<double>(n) : acc;
    }
    return y;
}

// The largest |a[i] - b[i]|; NaN when the lengths differ or any difference is not finite.
double maxDifference(const Spectrum& a, const Spectrum& b)
{
    // NaN compares false with any bound, so EXPECT_LT on the result fails instead of passing a
    // mismatch.
    if (a.size() != b.size())
        return std::nan("");
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        const double difference = std::abs(a[i] - b[i]);
        // Has to come before the maximum, because the comparison there would silently skip a NaN.
        if (!std::isfinite(difference))
            return std::nan("");
        worst = difference > worst ? difference : worst;
    }
    return worst;
}
} // namespace

TEST(Fft, LengthsZeroAndOneAreLeftAlone)
{
    for (const bool inverse : {false, true})
    {
        Spectrum empty;
        fftInPlace(empty, inverse);
        EXPECT_TRUE(empty.empty());
        Spectrum one{{0.75, -2.5}};
        fftInPlace(one, inverse);
        EXPECT_EQ(one[0], std::complex<double>(0.75, -2.5));
    }
}

TEST(Fft, ImpulseAndAllOnesAreAPair)
{
    for (const std::size_t n : {2u, 8u, 1024u, 4096u})
    {
        Spectrum x(n, 0.0);
        x[0] = 1.0;
        fftInPlace(x, false);
        // Exact, since each bin is just the impulse's 1. On the way back, the samples past the
        // first are sums of unit roots that must cancel, so they get a tolerance.
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_EQ(x[k], std::complex<double>(1.0, 0.0)) << n << " bin " << k;
        fftInPlace(x, true);
        EXPECT_EQ(x[0], std::complex<double>(1.0, 0.0));
        for (std::size_t k = 1; k < n; ++k)
            ASSERT_NEAR(std::abs(x[k]), 0.0, 1e-15) << n << " sample " << k;
    }
}

TEST(Fft, SignConventionOfSingleBins)
{
    const std::size_t n = 64;
    Spectrum x(n);
    // One positive turn over 64 samples. With the negative forward exponent it adds up to 64 in
    // bin 1; the opposite sign would put the peak in bin 63.
    for (std::size_t m = 0; m < n; ++m)
        x[m] = std::polar(1.0, 2.0 * pi * static_cast<double>(m) / n);
    fftInPlace(x, false);
    for (std::size_t k = 0; k < n; ++k)
        ASSERT_NEAR(std::abs(x[k]), k == 1 ? 64.0 : 0.0, 1e-12) << k;

    // The inverse carries the whole 1/n factor, so a single bin of 1 becomes a rotation of
    // magnitude 1/64.
    const std::size_t bin = 5;
    Spectrum y(n, 0.0);
    y[bin] = 1.0;
    fftInPlace(y, true);
    for (std::size_t m = 0; m < n; ++m)
        ASSERT_NEAR(std::abs(y[m] - std::polar(1.0 / n, 2.0 * pi * static_cast<double>(bin * m) / n)), 0.0,
                    1e-15)
            << m;
}

TEST(Fft, MatchesTheDefinitionAndRoundTrips)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const std::size_t n : {2u, 4u, 16u, 256u, 2048u})
    {
        Spectrum x(n);
        for (auto& v : x)
            v = {u(rng), u(rng)};
        for (const bool inverse : {false, true})
        {
            Spectrum y = x;
            fftInPlace(y, inverse);
            // The bound grows with n because the naive sum gathers rounding error too: about 2e-7
            // for n = 2048.
            EXPECT_LT(maxDifference(y, naiveDft(x, inverse)), 1e-10 * static_cast<double>(n)) << n << inverse;
        }
        Spectrum z = x;
        fftInPlace(z, false);
        fftInPlace(z, true);
        // A round trip passes through log2(n) stages each way, so its bound is much tighter: about
        // 1.1e-13 for n = 2048.
        EXPECT_LT(maxDifference(z, x), 1e-14 * std::log2(static_cast<double>(n)) + 1e-15) << n;
    }
}

TEST(Resampler, NearlyEqualRatesAndEmptyInputGiveACopy)
{
    const std::vector<float> x{0.1f, -0.2f, 0.3f};
    // A gap of 5e-7 Hz counts as the same rate and must return the samples unchanged; for 2e-6 Hz
    // below, only the length is checked.
    EXPECT_EQ(resampleWindowedSinc(x, 48000.0, 48000.0 + 5e-7), x);
    EXPECT_EQ(resampleWindowedSinc(x, 44100.0, 44100.0), x);
    EXPECT_TRUE(resampleWindowedSinc({}, 44100.0, 48000.0).empty());
    EXPECT_EQ(resampleWindowedSinc(x, 48000.0, 48000.0 + 2e-6).size(), 3u);
}

TEST(Resampler, OutputLengthRoundsHalvesAwayFromZero)
{
    const struct
    {
        std::size_t n;
        double from, to;
        // The length is n * to / from, rounded: 5 samples at half the rate give 2.5 and so 3,
        // where rounding to even would give 2. One sample from 48000 to 8000 gives 0.17 and so an
        // empty result.
        std::size_t expected;
    } cases[] = {
        {5, 96000, 48000, 3},      {3, 96000, 48000, 2},    {1, 96000, 48000, 1},
        {1, 44100, 48000, 1},      {1, 48000, 96000, 2},    {441, 44100, 48000, 480},
        {1000, 48000, 44100, 919}, {100, 88200, 48000, 54}, {7, 48000, 24000, 4},
        {1, 48000, 8000, 0},       {3, 48000, 8000, 1},     {44100 * 180, 44100, 48000, 48000 * 180},
    };
    for (const auto& c : cases)
    {
        const std::vector<float> x(c.n, 0.5f);
        EXPECT_EQ(resampleWindowedSinc(x, c.from, c.to).size(), c.expected)
            << c.n << " " << c.from << "->" << c.to;
        // The direct evaluation is too slow for the 180-second case.
        if (c.n < 10000)
            EXPECT_EQ(resampleWindowedSincDirect(x, c.from, c.to).size(), c.expected);
    }
}

TEST(Resampler, SingleSampleAndOutputPositions)
{
    // One input sample: output k is x0 * fc * sinc * window at d = k / r.
    EXPECT_NEAR(resampleWindowedSinc({0.5f}, 44100.0, 48000.0)[0], 0.94f * 0.5f, 1e-7);
    const std::vector<float> two = resampleWindowedSinc({1.0f}, 48000.0, 96000.0);
    ASSERT_EQ(two.size(), 2u);
    // Output 1 lies at input position 1 / 2 = 0.5. When the rate goes up, the kernel reaches 28
    // input samples to each side and its cutoff factor stays 0.94. The expected value is about
    // 0.633.
    const double d = 0.5, h = 28.0, fc = 0.94;
    const double expected = fc * std::sin(pi * fc * d) / (pi * fc * d) *
                            (0.42 + 0.5 * std::cos(pi * d / h) + 0.08 * std::cos(2.0 * pi * d / h));
    EXPECT_NEAR(two[0], 0.94, 1e-7);
    EXPECT_NEAR(two[1], expected, 1e-7);

    // A slow ramp is linear in the kernel's passband, so output k lands on input position
    // k * source / target (no delay), away from the ends.
    std::vector<float> ramp(20000);
    // The ramp is really a sine with a period of 4000 samples. Its steepest slope is about 0.00157
    // per sample, so near the crossings a shift of 0.13 samples already breaks the 2e-4 tolerance.
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(std::sin(2.0 * pi * static_cast<double>(i) / 4000.0));
    for (const auto& rates : {std::pair<double, double>{44100, 48000}, {48000, 44100}, {96000, 48000}})
    {
        const std::vector<float> y = resampleWindowedSinc(ramp, rates.first, rates.second);
        const double step = rates.first / rates.second;
        // Skips outputs whose kernel reaches past the input; the widest one here, for 96000 to
        // 48000, extends 56 input samples, or 28 outputs.
        for (std::size_t k = 200; k < y.size() - 200; k += 37)
            ASSERT_NEAR(y[k], std::sin(2.0 * pi * static_cast<double>(k) * step / 4000.0), 2e-4)
                << rates.first << "->" << rates.second << " k=" << k;
    }
}

TEST(Resampler, ConstantInputIsKeptAwayFromTheEnds)
{
    const std::vector<float> ones(20000, 1.0f);
    const std::vector<float> up = resampleWindowedSinc(ones, 44100.0, 48000.0);
    // The kernel sums to about 1 with a centre tap of 0.94. At the first output only the centre
    // and one side meet input, which leaves 0.94 + 0.06 / 2 = 0.97.
    EXPECT_NEAR(up[0], 0.97, 0.005);
    for (std::size_t k = 100; k < up.size() - 100; ++k)
        ASSERT_NEAR(up[k], 1.0, 1e-5) << k;

    const struct
    {
        double from, to;
        // Half width of the kernel in input samples, ceil(28 / r) when the rate goes down: 48000
        // to 44100 gives 30.5 and so 31. Going up it stays 28.
        int h;
    } cases[] = {{48000, 44100, 31}, {88200, 48000, 52}, {96000, 48000, 56}, {48000, 96000, 28}};
    for (const auto& c : cases)
    {
        const std::vector<float> y = resampleWindowedSinc(ones, c.from, c.to);
        const double r = c.to / c.from;
        for (std::size_t k = 0; k < y.size(); ++k)
        {
            const double t = static_cast<double>(k) / r;
            // Only outputs whose whole kernel lies inside the input have to reach 1.
            if (t >= c.h && t <= ones.size() - 1 - c.h)
                ASSERT_NEAR(y[k], 1.0, 1e-5) << c.from << "->" << c.to << " k=" << k;
        }
        // The start must show the loss from the missing taps; a kernel renormalised at the ends
        // would fail here.
        EXPECT_GT(std::abs(y[0] - 1.0), 1e-3) << c.from << "->" << c.to;
    }
}

TEST(Resampler, FastEvaluationMatchesTheDirectOneOnALongSignal)
{
    // Ten seconds of a loud noisy chord across the worker threads' block edges: the first half
    // below full scale, the second up to 2.5, where the tolerance is one float step.
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<float> x(441000);
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double t = static_cast<double>(i) / 44100.0;
        const double v = 0.4 * std::sin(2.0 * pi * 220.0 * t) + 0.3 * std::sin(2.0 * pi * 3520.0 * t) +
                         0.15 * std::sin(2.0 * pi * 15000.0 * t) + noise(rng);
        // The sines alone peak at 0.85 at most, but the noise has no bound, so the clamps enforce
        // both ranges.
        x[i] = i < x.size() / 2 ? static_cast<float>(std::clamp(v, -0.99, 0.99))
                                : static_cast<float>(std::clamp(2.5 * v, -2.5, 2.5));
    }
    const std::pair<double, double> conversions[] = {{44100, 48000}, {48000, 44100}, {96000, 48000},
                                                     {88200, 48000}, {48000, 96000}, {22050, 48000}};
    // The direct evaluation is slow: each conversion's reference runs on its own thread.
    std::vector<std::future<std::vector<float>>> references;
    // The threads share x by reference, so it must stay unchanged and alive until their futures
    // are collected. The rates are copied through init-captures because C++17 lambdas can't
    // capture structured bindings directly.
    for (const auto& [from, to] : conversions)
        references.push_back(std::async(std::launch::async, [&x, from = from, to = to]
                                        { return resampleWindowedSincDirect(x, from, to); }));
    for (std::size_t c = 0; c < references.size(); ++c)
    {
        const auto [from, to] = conversions[c];
        const std::vector<float> fast = resampleWindowedSinc(x, from, to);
        // Waits for this conversion's reference, while the later ones keep running.
        const std::vector<float> direct = references[c].get();
        EXPECT_TRUE(close_to_direct::matchesDirect(fast, direct)) << from << "->" << to;
    }
}

TEST(Resampler, FastEvaluationHoldsNextToInputSamplesFarIntoALongTake)
{
    // 180 s at 88.2 kHz to 48 kHz: past 2^23 input samples t's ulp exceeds 1e-9, so output
    // positions land a few ulps beside an input sample, where the sinc's phase is tiny.
    const double from = 88200.0, to = 48000.0;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.9f, 1.9f);
    std::vector<float> x(static_cast<std::size_t>(180 * from));
    for (auto& v : x)
        v = u(rng);
    const std::vector<float> fast = resampleWindowedSinc(x, from, to);

    // Output k by the kernel's own formula.
    const double r = to / from, fc = 0.94 * r;
    // Going down, the kernel widens and its cutoff drops by the same ratio: r = 0.544 gives h = 52
    // and fc = 0.512.
    const int h = static_cast<int>(std::ceil(28.0 / r)), n = static_cast<int>(x.size());
    auto direct = [&](int k)
    {
        const double t = k / r;
        // Takes up to 2 * h taps around t and clips them to the input, without making up for those
        // lost at the ends.
        const int first = std::max(static_cast<int>(std::floor(t)) - h + 1, 0);
        const int last = std::min(static_cast<int>(std::floor(t)) + h, n - 1);
        double acc = 0.0;
        for (int j = first; j <= last; ++j)
        {
            const double d = t - j;
            const double window = 0.42 + 0.5 * std::cos(pi * d / h) + 0.08 * std::cos(2.0 * pi * d / h);
            // Avoids 0 / 0 at the centre. Distances of 1e-9 and more go through the quotient,
            // which is the branch this test is after.
            const double s = std::abs(d) < 1e-9 ? 1.0 : std::sin(pi * fc * d) / (pi * fc * d);
            acc += x[static_cast<std::size_t>(j)] * s * window * fc;
        }
        return static_cast<float>(acc);
    };

    int nearSample = 0;
    std::vector<float> fastChecked, directChecked;
    // The last million outputs start at k = 7640000, or input position 14038500, which is well
    // past 2^23.
    for (int k = static_cast<int>(fast.size()) - 1000000; k < static_cast<int>(fast.size()); ++k)
    {
        const double t = k / r;
        // Distance to the nearest input sample. The rates reduce to 147 / 80, so each 80th output
        // would fall exactly on a sample, and rounding of k / r pushes some of them slightly off.
        const double offset = std::min(t - std::floor(t), std::ceil(t) - t);
        const bool near = offset >= 1e-9 && offset < 1e-5;
        nearSample += near ? 1 : 0;
        // Checks the outputs close to a sample, plus a sparse spread of the others, to limit the
        // cost of the direct sums.
        if (near || k % 101 == 0)
        {
            fastChecked.push_back(fast[static_cast<std::size_t>(k)]);
            directChecked.push_back(direct(k));
        }
    }
    // Guards the premise: without enough such positions the comparison would pass without testing
    // them.
    ASSERT_GT(nearSample, 100);
    EXPECT_TRUE(close_to_direct::matchesDirect(fastChecked, directChecked));
}

TEST(Resampler, PartsOfAConversionAreTheWholeConversionsSamples)
{
    // Any split of the output gives the whole conversion's samples bit for bit, for rates whose
    // phases repeat soon (48 <-> 44.1 kHz), rarely (44056 Hz) or never (a fractional rate), and
    // for equal rates; a last index past the end is cut.
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-0.9f, 0.9f);
    std::vector<float> x(200003);
    for (auto& v : x)
        v = u(rng);
    const std::pair<double, double> conversions[] = {
        {48000, 44100}, {44100, 48000}, {48000, 44056}, {48000, 44100.5}, {48000, 96000}, {48000, 48000}};
    for (const auto& [from, to] : conversions)
    {
        const std::vector<float> whole = resampleWindowedSinc(x, from, to);
        ASSERT_EQ(resampledLength(x.size(), from, to), whole.size()) << from << "->" << to;
        // A cut at 0 makes the first part empty, and the last cut leaves only three samples for
        // the second.
        for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{77777}, whole.size() - 3})
        {
            // NaN equals nothing, itself included, so a sample that neither part writes fails the
            // comparison.
            std::vector<float> parts(whole.size(), NAN);
            resampleWindowedSincRange(x, from, to, 0, cut, parts.data());
            // The destination receives sample cut as its first element, hence the shifted pointer.
            // The end lies 100 past the conversion, and writing that far would overrun parts.
            resampleWindowedSincRange(x, from, to, cut, whole.size() + 100, parts.data() + cut);
            EXPECT_EQ(parts, whole) << from << "->" << to << " cut at " << cut;
        }
    }
}

TEST(Resampler, InputIsUntouched)
{
    std::vector<float> x(70000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    const std::vector<float> copy = x;
    // The result is dropped on purpose; only the input matters here.
    resampleWindowedSinc(x, 44100.0, 48000.0);
    EXPECT_EQ(x, copy);
}

// The stage twiddles are kept between calls; the samples stay those of the recurrence run
// inside every block, bit for bit, in both directions and for every size in use.
TEST(Fft, KeptTwiddlesGiveTheRecurrenceSamplesExactly)
{
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 3.0);
    // Covers the powers of two from 2 to 65536. The forward and inverse runs alternate at each
    // size, so twiddles kept from one direction must not leak into the other.
    for (int order = 1; order <= 16; ++order)
        for (const bool inverse : {false, true})
        {
            std::vector<std::complex<double>> data(std::size_t{1} << order);
            for (auto& z : data)
                z = {noise(random), noise(random)};
            // Both transforms work in place, so each needs its own copy of the noise.
            auto expected = data;
            recurrenceFft(expected, inverse);
            fftInPlace(data, inverse);
            for (std::size_t i = 0; i < data.size(); ++i)
            {
                ASSERT_EQ(data[i].real(), expected[i].real()) << "order " << order << " bin " << i;
                ASSERT_EQ(data[i].imag(), expected[i].imag()) << "order " << order << " bin " << i;
            }
        }
}
