#include "dsp/resampler.h"

#include "dsp/parallel_for.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>

namespace
{
constexpr double pi = 3.14159265358979323846;

struct Kernel
{
    double r;  // target / source
    double fc; // cutoff relative to the input's Nyquist frequency
    int h;     // half-width in input samples
};

Kernel kernelFor(double sourceRate, double targetRate)
{
    const double r = targetRate / sourceRate;
    const double g = std::min(r, 1.0);
    return {r, 0.94 * g, static_cast<int>(std::ceil(28.0 / g))};
}

int outputLength(std::size_t inputLength, double r)
{
    return static_cast<int>(std::llround(static_cast<double>(inputLength) * r));
}

// The taps of one output sample lie at d = d0 - i for i = 0, 1, ..., so their window and sinc
// phases follow from those of d0 by angle addition with per-call tables of sin/cos(i * step).
struct TapTables
{
    std::vector<double> windowCos, windowSin; // cos, sin of pi * i / h
    std::vector<double> sincCos, sincSin;     // cos, sin of pi * fc * i
};

TapTables tapTables(const Kernel& kernel)
{
    const std::size_t taps = 2 * static_cast<std::size_t>(kernel.h) + 1;
    TapTables t;
    t.windowCos.resize(taps);
    t.windowSin.resize(taps);
    t.sincCos.resize(taps);
    t.sincSin.resize(taps);
    for (std::size_t i = 0; i < taps; ++i)
    {
        const double di = static_cast<double>(i);
        t.windowCos[i] = std::cos(pi * di / kernel.h);
        t.windowSin[i] = std::sin(pi * di / kernel.h);
        t.sincCos[i] = std::cos(pi * kernel.fc * di);
        t.sincSin[i] = std::sin(pi * kernel.fc * di);
    }
    return t;
}

// Weights of the taps d = d0 - i, i = 0 .. taps - 1, of one output sample.
// No trapping maths so that the centre-tap selection becomes a blend and the loop vectorises;
// results are unchanged (nothing here reads the floating-point exception flags).
// The clones' ifunc resolver runs while the program is being loaded, before ThreadSanitizer
// (or AddressSanitizer) is ready, so sanitizer builds keep the default variant only.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2", "default"), optimize("no-trapping-math")))
#elif defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-trapping-math")))
#endif
void tapWeights(double t, int j0, int taps, const Kernel& kernel, const TapTables& tables, double* weights)
{
    const int h = kernel.h;
    const double fc = kernel.fc;
    const double piFc = pi * fc;
    const double d0 = t - j0;
    const double c1 = std::cos(pi * d0 / h);
    const double s1 = std::sin(pi * d0 / h);
    const double cf = std::cos(piFc * d0);
    const double sf = std::sin(piFc * d0);
    const double* wc = tables.windowCos.data();
    const double* ws = tables.windowSin.data();
    const double* sc = tables.sincCos.data();
    const double* ss = tables.sincSin.data();
    for (int i = 0; i < taps; ++i)
    {
        const double d = t - (j0 + i);
        const double cw = c1 * wc[i] + s1 * ws[i];
        const double window = 0.42 + 0.5 * cw + 0.08 * (2.0 * cw * cw - 1.0);
        // Selecting both parts keeps the division free of a branch (the centre tap is 1/1).
        const double sine = sf * sc[i] - cf * ss[i];
        const double phase = piFc * d;
        const bool centre = std::fabs(d) < 1e-9;
        const double numerator = centre ? 1.0 : sine;
        const double denominator = centre ? 1.0 : phase;
        weights[i] = numerator / denominator * window * fc;
    }
}

// One tap's weight exactly as the kernel defines it.
double directTapWeight(double d, const Kernel& kernel)
{
    const int h = kernel.h;
    const double fc = kernel.fc;
    const double window = 0.42 + 0.5 * std::cos(pi * d / h) + 0.08 * std::cos(2.0 * pi * d / h);
    const double s = std::abs(d) < 1e-9 ? 1.0 : std::sin(pi * fc * d) / (pi * fc * d);
    return s * window * fc;
}

void resampleRange(const std::vector<float>& input, float* output, const Kernel& kernel,
                   const TapTables& tables, int first, int last)
{
    const int n = static_cast<int>(input.size());
    const int h = kernel.h;
    std::vector<double> weights(2 * static_cast<std::size_t>(h) + 1);
    for (int k = first; k < last; ++k)
    {
        const double t = k / kernel.r;
        const int u = static_cast<int>(std::floor(t));
        const int j0 = std::max(u - h + 1, 0);
        const int j1 = std::min(u + h, n - 1);
        const int taps = j1 - j0 + 1;
        tapWeights(t, j0, taps, kernel, tables, weights.data());
        // The two taps either side of t can lie within a few ulps of it (far into a long take,
        // where t's ulp exceeds 1e-9): the angle sums' absolute error, divided by that tiny
        // phase, would swamp the sinc, so these two are evaluated directly.
        for (int j = std::max(u, j0); j <= std::min(u + 1, j1); ++j)
            weights[static_cast<std::size_t>(j - j0)] = directTapWeight(t - j, kernel);
        const float* x = input.data() + j0;
        const double* w = weights.data();
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        int i = 0;
        for (; i + 4 <= taps; i += 4)
        {
            a0 += static_cast<double>(x[i]) * w[i];
            a1 += static_cast<double>(x[i + 1]) * w[i + 1];
            a2 += static_cast<double>(x[i + 2]) * w[i + 2];
            a3 += static_cast<double>(x[i + 3]) * w[i + 3];
        }
        for (; i < taps; ++i)
            a0 += static_cast<double>(x[i]) * w[i];
        output[k - first] = static_cast<float>((a0 + a1) + (a2 + a3));
    }
}

// Derivative of directTapWeight with respect to d.
double directTapSlope(double d, const Kernel& kernel)
{
    const int h = kernel.h;
    const double fc = kernel.fc;
    const double window = 0.42 + 0.5 * std::cos(pi * d / h) + 0.08 * std::cos(2.0 * pi * d / h);
    const double windowSlope =
        -0.5 * (pi / h) * std::sin(pi * d / h) - 0.16 * (pi / h) * std::sin(2.0 * pi * d / h);
    double s = 1.0, sSlope = 0.0;
    if (d != 0.0)
    {
        const double a = pi * fc * d;
        s = std::sin(a) / a;
        sSlope = (std::cos(a) - s) / d;
    }
    return fc * (sSlope * window + s * windowSlope);
}

// Between two whole-numbered rates whose ratio is p / q in lowest terms, output k sits at
// k q / p input samples: its fractional position is one of p phases, so the taps of every
// phase are computed once. Output k's position as the kernel computes it, t = k / r, differs
// from the exact one by a rounding error of t's size (about 1e-9 far into a long take); a
// first-order step along each tap's slope follows it there, so the result stays that of the
// taps at t itself.
struct PhaseTable
{
    std::int64_t p = 0, q = 0;
    int taps = 0;
    std::vector<double> weight, slope; // taps per phase, tap i at j = floor + 1 - h + i
};

bool phaseTableFor(double sourceRate, double targetRate, const Kernel& kernel, PhaseTable& table)
{
    constexpr double largestRate = 1e9;
    constexpr std::int64_t mostPhases = 1024;
    if (!(sourceRate >= 1.0 && targetRate >= 1.0 && sourceRate < largestRate && targetRate < largestRate) ||
        std::floor(sourceRate) != sourceRate || std::floor(targetRate) != targetRate)
        return false;
    const auto from = static_cast<std::int64_t>(sourceRate);
    const auto to = static_cast<std::int64_t>(targetRate);
    const std::int64_t g = std::gcd(from, to);
    table.p = to / g;
    table.q = from / g;
    if (table.p > mostPhases)
        return false;
    const int h = kernel.h;
    table.taps = 2 * h;
    table.weight.resize(static_cast<std::size_t>(table.p) * static_cast<std::size_t>(table.taps));
    table.slope.resize(table.weight.size());
    for (std::int64_t phase = 0; phase < table.p; ++phase)
    {
        const double fraction = static_cast<double>(phase) / static_cast<double>(table.p);
        for (int i = 0; i < table.taps; ++i)
        {
            const double d = fraction + static_cast<double>(h - 1 - i);
            const std::size_t at = static_cast<std::size_t>(phase) * static_cast<std::size_t>(table.taps) +
                                   static_cast<std::size_t>(i);
            table.weight[at] = directTapWeight(d, kernel);
            table.slope[at] = directTapSlope(d, kernel);
        }
    }
    return true;
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2", "default")))
#endif
void resamplePhasedRange(const std::vector<float>& input, float* output, const Kernel& kernel,
                         const PhaseTable& table, int first, int last)
{
    const std::int64_t n = static_cast<std::int64_t>(input.size());
    const int h = kernel.h;
    for (int k = first; k < last; ++k)
    {
        const std::int64_t position = static_cast<std::int64_t>(k) * table.q;
        const std::int64_t u = position / table.p;
        const std::int64_t phase = position % table.p;
        const double t = k / kernel.r;
        const double delta =
            (t - static_cast<double>(u)) - static_cast<double>(phase) / static_cast<double>(table.p);
        const std::int64_t firstTap = u - h + 1;
        const std::int64_t j0 = std::max<std::int64_t>(firstTap, 0);
        const std::int64_t j1 = std::min<std::int64_t>(u + h, n - 1);
        const std::size_t row = static_cast<std::size_t>(phase) * static_cast<std::size_t>(table.taps);
        const double* w = table.weight.data() + row + (j0 - firstTap);
        const double* s = table.slope.data() + row + (j0 - firstTap);
        const float* x = input.data() + j0;
        const int taps = static_cast<int>(j1 - j0 + 1);
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        int i = 0;
        for (; i + 4 <= taps; i += 4)
        {
            a0 += static_cast<double>(x[i]) * (w[i] + delta * s[i]);
            a1 += static_cast<double>(x[i + 1]) * (w[i + 1] + delta * s[i + 1]);
            a2 += static_cast<double>(x[i + 2]) * (w[i + 2] + delta * s[i + 2]);
            a3 += static_cast<double>(x[i + 3]) * (w[i + 3] + delta * s[i + 3]);
        }
        for (; i < taps; ++i)
            a0 += static_cast<double>(x[i]) * (w[i] + delta * s[i]);
        output[k - first] = static_cast<float>((a0 + a1) + (a2 + a3));
    }
}
} // namespace

std::size_t resampledLength(std::size_t inputLength, double sourceRate, double targetRate)
{
    if (std::abs(sourceRate - targetRate) < 1e-6 || inputLength == 0)
        return inputLength;
    return static_cast<std::size_t>(std::max(outputLength(inputLength, targetRate / sourceRate), 0));
}

void resampleWindowedSincRange(const std::vector<float>& input, double sourceRate, double targetRate,
                               std::size_t first, std::size_t last, float* out)
{
    last = std::min(last, resampledLength(input.size(), sourceRate, targetRate));
    if (first >= last)
        return;
    if (std::abs(sourceRate - targetRate) < 1e-6)
    {
        std::copy(input.begin() + static_cast<std::ptrdiff_t>(first),
                  input.begin() + static_cast<std::ptrdiff_t>(last), out);
        return;
    }
    const Kernel kernel = kernelFor(sourceRate, targetRate);
    const int a = static_cast<int>(first);
    const int b = static_cast<int>(last);
    PhaseTable phases;
    if (phaseTableFor(sourceRate, targetRate, kernel, phases))
    {
        parallelFor(b - a, 1 << 15,
                    [&](int begin, int end)
                    { resamplePhasedRange(input, out + begin, kernel, phases, a + begin, a + end); });
        return;
    }
    const TapTables tables = tapTables(kernel);
    parallelFor(b - a, 1 << 15,
                [&](int begin, int end)
                { resampleRange(input, out + begin, kernel, tables, a + begin, a + end); });
}

std::vector<float> resampleWindowedSinc(const std::vector<float>& input, double sourceRate, double targetRate)
{
    if (std::abs(sourceRate - targetRate) < 1e-6 || input.empty())
        return input;
    // Every output sample is computed on its own, so the split does not change the result.
    std::vector<float> output(resampledLength(input.size(), sourceRate, targetRate), 0.0f);
    resampleWindowedSincRange(input, sourceRate, targetRate, 0, output.size(), output.data());
    return output;
}
