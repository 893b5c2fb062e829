// The resampler's kernel with every tap's sines and cosines evaluated directly, on one
// thread: the reference that the fast evaluation is checked against.

#include "direct_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace
{
constexpr double pi = 3.14159265358979323846;
}

std::vector<float> resampleWindowedSincDirect(const std::vector<float>& input, double sourceRate,
                                              double targetRate)
{
    // Rates closer than 1e-6 count as equal and the input comes back unchanged; an empty input
    // ends here too.
    if (std::abs(sourceRate - targetRate) < 1e-6 || input.empty())
        return input;

    const double r = targetRate / sourceRate;
    // Downsampling lowers the cutoff and widens the kernel by the same ratio. From 48000 to 24000,
    // r and g are 0.5, fc is 0.47 and h is 56; when upsampling g stays 1 and h is 28.
    const double g = std::min(r, 1.0);
    const double fc = 0.94 * g;
    const int h = static_cast<int>(std::ceil(28.0 / g));
    const int n = static_cast<int>(input.size());
    const int m = static_cast<int>(std::llround(static_cast<double>(input.size()) * r));
    std::vector<float> output(static_cast<std::size_t>(std::max(m, 0)), 0.0f);

    for (int k = 0; k < m; ++k)
    {
        const double t = k / r;
        const int u = static_cast<int>(std::floor(t));
        // Taps beyond either end are dropped without rescaling the rest, so the input counts as
        // zero there.
        const int j0 = std::max(u - h + 1, 0);
        const int j1 = std::min(u + h, n - 1);
        double acc = 0.0;
        for (int j = j0; j <= j1; ++j)
        {
            const double d = t - j;
            // The window is 1 at d = 0 and falls to 0.42 - 0.5 + 0.08 = 0 at a distance of h.
            const double window = 0.42 + 0.5 * std::cos(pi * d / h) + 0.08 * std::cos(2.0 * pi * d / h);
            // At d = 0 the quotient would be 0 / 0, so its limit 1 is used.
            const double s = std::abs(d) < 1e-9 ? 1.0 : std::sin(pi * fc * d) / (pi * fc * d);
            acc += input[static_cast<std::size_t>(j)] * s * window * fc;
        }
        output[static_cast<std::size_t>(k)] = static_cast<float>(acc);
    }
    return output;
}
