/*
 * Tests convolveFft against results that can be known independently: a scaled or delayed copy of
 * the input, a double-precision direct sum, and a single-threaded overlap-add. The first tests
 * allow a small tolerance because they compare different arithmetic. The last one demands equal
 * floats, so it also pins the block size, the spectrum product and the order in which blocks are
 * summed. Random inputs come from fixed seeds, which keeps failures repeatable.
 */
#include "dsp/fft_convolution.h"
#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

namespace
{
std::vector<float> randomSignal(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x)
        v = dist(rng);
    return x;
}

// Cut to the signal's length, so the tail of the convolution is dropped. The test k <= t treats
// samples before the start as zero and keeps t - k from wrapping.
std::vector<double> directConvolution(const std::vector<float>& x, const std::vector<float>& h)
{
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t t = 0; t < x.size(); ++t)
        for (std::size_t k = 0; k < h.size() && k <= t; ++k)
            y[t] += static_cast<double>(h[k]) * x[t - k];
    return y;
}
} // namespace

TEST(ConvolveFft, EmptySignalOrKernelReturnsTheSignal)
{
    const std::vector<float> x = randomSignal(50, 1);
    // An empty kernel means no filtering here, not silence.
    EXPECT_EQ(convolveFft(x, {}), x);
    EXPECT_TRUE(convolveFft({}, {1.0f, 0.5f}).empty());
}

TEST(ConvolveFft, OneTapKernelScalesTheSignal)
{
    // By the sizing in serialOverlapAdd, one tap gives a transform of 4 and blocks of 4 samples,
    // so 3, 4 and 5 sit around a block edge.
    for (std::size_t n : {1u, 3u, 4u, 5u, 1000u})
    {
        const std::vector<float> x = randomSignal(n, static_cast<unsigned>(n));
        const std::vector<float> y = convolveFft(x, {-0.75f});
        ASSERT_EQ(y.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(y[i], -0.75f * x[i], 1e-6f) << "n " << n << " at " << i;
    }
}

TEST(ConvolveFft, DelayedImpulseDelaysTheSignal)
{
    struct Case
    {
        std::size_t n, taps, delay;
    };
    // Signals shorter than one block, exactly one block and spanning several blocks.
    for (const Case c : {Case{10, 4, 3}, Case{200, 64, 17}, Case{193, 64, 63}, Case{5000, 300, 299}})
    {
        const std::vector<float> x = randomSignal(c.n, 7);
        std::vector<float> h(c.taps, 0.0f);
        h[c.delay] = 1.0f;
        const std::vector<float> y = convolveFft(x, h);
        ASSERT_EQ(y.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i)
        {
            const float expected = i < c.delay ? 0.0f : x[i - c.delay];
            ASSERT_NEAR(y[i], expected, 1e-6f) << "n " << c.n << " delay " << c.delay << " at " << i;
        }
    }
}

TEST(ConvolveFft, MatchesDirectConvolutionAcrossBlocks)
{
    // 4096 taps: N = 16384 and blocks of 12289 samples, so 30000 samples take three blocks.
    const std::vector<float> x = randomSignal(30000, 3);
    std::vector<float> h = randomSignal(4096, 4);
    // Keeps the sums over 4096 taps small, so that float rounding stays well inside the absolute
    // tolerance of 1e-5.
    for (std::size_t k = 0; k < h.size(); ++k)
        h[k] *= 0.01f;
    const std::vector<float> y = convolveFft(x, h);
    const std::vector<double> reference = directConvolution(x, h);
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        ASSERT_NEAR(y[i], reference[i], 1e-5) << "at " << i;
}

namespace
{
// Block-by-block overlap-add on one thread, the accumulation in block order.
std::vector<float> serialOverlapAdd(const std::vector<float>& x, const std::vector<float>& h)
{
    std::size_t fftSize = 1;
    // Smallest power of two that is at least four times the taps: 7 taps give 32, 300 give 2048.
    while (fftSize < 4 * h.size())
        fftSize *= 2;
    std::vector<std::complex<double>> spectrum(fftSize);
    for (std::size_t k = 0; k < h.size(); ++k)
        spectrum[k] = h[k];
    fftInPlace(spectrum, false);
    // A block's full convolution has block + taps - 1 = fftSize samples, so the circular product
    // doesn't wrap onto its own start.
    const std::size_t block = fftSize - h.size() + 1;
    // The last block starts before x.size() but still adds fftSize samples, hence the extra room.
    std::vector<double> accumulator(fftSize + x.size(), 0.0);
    std::vector<std::complex<double>> work(fftSize);
    for (std::size_t start = 0; start < x.size(); start += block)
    {
        // The buffer holds the previous block's result, and a short last block would leave part of
        // it in place.
        std::fill(work.begin(), work.end(), std::complex<double>());
        for (std::size_t i = 0; i < block && start + i < x.size(); ++i)
            work[i] = x[start + i];
        fftInPlace(work, false);
        for (std::size_t k = 0; k < fftSize; ++k)
        {
            const double ar = work[k].real(), ai = work[k].imag();
            const double br = spectrum[k].real(), bi = spectrum[k].imag();
            work[k] = std::complex<double>(ar * br - ai * bi, ar * bi + ai * br);
        }
        fftInPlace(work, true);
        // Neighbouring blocks overlap by taps - 1 samples. Floating-point addition isn't
        // associative, so adding them in another order could change the last bits.
        for (std::size_t i = 0; i < fftSize; ++i)
            accumulator[start + i] += work[i].real();
    }
    std::vector<float> out(x.size());
    for (std::size_t t = 0; t < x.size(); ++t)
        out[t] = static_cast<float>(accumulator[t]);
    return out;
}
} // namespace

TEST(ConvolveFft, BlocksOnThePoolGiveTheSerialSamplesExactly)
{
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 1.5f);
    // 4096 taps on 1000 samples covers a kernel longer than the signal, in one block; 7 taps on
    // 250000 samples needs 9616 blocks of 26.
    for (const std::size_t taps : {std::size_t{7}, std::size_t{300}, std::size_t{4096}})
        for (const std::size_t length : {std::size_t{1000}, std::size_t{250000}})
        {
            std::vector<float> x(length), h(taps);
            for (auto& v : x)
                v = noise(random);
            for (auto& v : h)
                v = 0.1f * noise(random);
            const auto fast = convolveFft(x, h);
            const auto serial = serialOverlapAdd(x, h);
            ASSERT_EQ(fast.size(), serial.size());
            for (std::size_t t = 0; t < fast.size(); ++t)
                ASSERT_EQ(fast[t], serial[t]) << "taps " << taps << " length " << length << " sample " << t;
        }
}
