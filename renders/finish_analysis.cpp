#include "renders/finish_analysis.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
// Direct form I biquad, a0 = 1, states from 0.
void filterDirectFormOne(std::vector<double>& y, const double b0, const double b1, const double b2,
                         const double a1, const double a2)
{
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (double& v : y)
    {
        const double in = v;
        const double out = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = out;
        v = out;
    }
}
} // namespace

double measureIntegratedLoudness(const std::vector<double>& x)
{
    std::vector<double> y(x);
    filterDirectFormOne(y, 1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                        0.73248077421585);
    filterDirectFormOne(y, 1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621);

    struct MeanSquare
    {
        const std::vector<double>& signal;
        double operator()(std::uint64_t start, std::uint64_t count) const
        {
            double sum = 0.0;
            for (std::uint64_t i = start; i < start + count; ++i)
                sum += signal[i] * signal[i];
            return sum / static_cast<double>(count);
        }
    };
    const MeanSquare meanSquare{y};

    const std::size_t n = y.size();
    constexpr std::size_t blockLength = 19200; // 400 ms
    constexpr std::size_t hop = 4800;          // 100 ms
    if (n < blockLength)
    {
        const double m = n == 0 ? 0.0 : meanSquare(0, n);
        return 10.0 * std::log10(m + 1e-20) - 0.691;
    }

    const std::size_t blockCount = (n - blockLength) / hop + 1;
    std::vector<double> power(blockCount);
    std::vector<double> loudness(blockCount);
    for (std::size_t k = 0; k < blockCount; ++k)
    {
        power[k] = meanSquare(k * hop, blockLength);
        loudness[k] = 10.0 * std::log10(power[k] + 1e-20) - 0.691;
    }

    double gatedSum = 0.0;
    std::size_t gatedCount = 0;
    for (std::size_t k = 0; k < blockCount; ++k)
        if (loudness[k] > -70.0)
        {
            gatedSum += power[k];
            ++gatedCount;
        }
    if (gatedCount == 0)
        return -70.0;

    const double relativeGate = 10.0 * std::log10(gatedSum / static_cast<double>(gatedCount)) - 0.691 - 10.0;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < blockCount; ++k)
        if (loudness[k] > -70.0 && loudness[k] > relativeGate)
        {
            sum += power[k];
            ++count;
        }
    return 10.0 * std::log10(sum / static_cast<double>(count)) - 0.691;
}
