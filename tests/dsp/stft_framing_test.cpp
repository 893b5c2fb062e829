#include "dsp/fft.h"
#include "dsp/stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

namespace
{
// Frame t of x read plainly: window[i] * x[t * hop - N / 2 + i] where that index lies in
// [0, min(valid, |x|)), else 0.
std::vector<double> plainFrame(const std::vector<float>& x, std::size_t t, std::size_t valid, std::size_t hop,
                               const std::vector<double>& window)
{
    const auto n = static_cast<std::ptrdiff_t>(window.size());
    const auto limit = static_cast<std::ptrdiff_t>(std::min(valid, x.size()));
    std::vector<double> frame(window.size(), 0.0);
    for (std::ptrdiff_t i = 0; i < n; ++i)
    {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(t * hop) - n / 2 + i;
        if (j >= 0 && j < limit)
            frame[static_cast<std::size_t>(i)] =
                window[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(j)];
    }
    return frame;
}
} // namespace

// The packed pair is the transform of the two plainly read frames, bit for bit, wherever the
// frames sit against the signals' ends.
TEST(StftFraming, FramePairsAreThePlainFramesTransformed)
{
    std::vector<float> a(3000), b(2500);
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<float>(2.5 * std::sin(0.013 * static_cast<double>(i)) + 0.5);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<float>(-1.75 * std::cos(0.029 * static_cast<double>(i)));
    const struct
    {
        std::size_t size, hop, ta, tb, valid;
    } cases[] = {
        {1024, 128, 0, 1, 3000},   // both start before sample 0
        {1024, 128, 10, 11, 3000}, // inside both
        {1024, 128, 20, 19, 3000}, // a runs past its end, b past its (shorter) end
        {256, 32, 93, 0, 2990},    // a ends within the valid length, not its size
        {256, 32, 200, 200, 3000}, // wholly beyond both: zeros
        {256, 32, 4, 78, 100},     // a short valid length cuts both
    };
    for (const auto& c : cases)
    {
        const std::vector<double> window = sqrtHannWindow(c.size);
        StftFrame packed;
        analyseFramePair(a, c.ta, b, c.tb, c.valid, c.hop, window, packed);
        const std::vector<double> re = plainFrame(a, c.ta, c.valid, c.hop, window);
        const std::vector<double> im = plainFrame(b, c.tb, c.valid, c.hop, window);
        StftFrame expected(c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            expected[i] = {re[i], im[i]};
        fftInPlace(expected, false);
        ASSERT_EQ(packed.size(), c.size);
        const std::string where = std::to_string(c.size) + " frames " + std::to_string(c.ta) + ", " +
                                  std::to_string(c.tb) + " valid " + std::to_string(c.valid);
        for (std::size_t k = 0; k < c.size; ++k)
        {
            ASSERT_TRUE(std::isfinite(packed[k].real()) && std::isfinite(packed[k].imag())) << where;
            ASSERT_EQ(packed[k].real(), expected[k].real()) << where << " bin " << k;
            ASSERT_EQ(packed[k].imag(), expected[k].imag()) << where << " bin " << k;
        }
    }
}
