#include "renders/mic_model.h"
#include "dsp/sample_bounds.h"

#include "renders/finish_analysis.h"
#include "renders/preamp_model.h"

#include <algorithm>
#include <cmath>

#if defined(__GNUC__)
#define MIRELANE_FORCE_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define MIRELANE_FORCE_INLINE __forceinline
#else
#define MIRELANE_FORCE_INLINE inline
#endif

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define MIRELANE_SSE2 1
#else
#define MIRELANE_SSE2 0
#endif

namespace
{
constexpr int kernelTaps = 129;
constexpr int factor = 4;
constexpr double pi = 3.14159265358979323846;

// Modified Bessel function of order 0 as its first forty series terms.
double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int r = 1; r < 40; ++r)
    {
        const double q = x / (2.0 * r);
        term *= q * q;
        sum += term;
    }
    return sum;
}

// The biquads in row order, each in transposed direct form II from a zero state. All sections
// advance together sample by sample, which gives the same values as filtering the whole signal
// one section after the other while letting the sections' recursions overlap.
void filterSections(std::vector<double>& y, const MicModelSettings& s)
{
    const int count = std::min(std::max(s.sectionCount, 0), 16);
    double state[16][2] = {};
    for (double& v : y)
    {
        double in = v;
        for (int r = 0; r < count; ++r)
        {
            const double* c = s.sections[r];
            const double out = c[0] * in + state[r][0];
            state[r][0] = c[1] * in - c[3] * out + state[r][1];
            state[r][1] = c[2] * in - c[4] * out;
            in = out;
        }
        v = in;
    }
}

// First-order shelf (s + wz) / (s + wp) by the bilinear transform at 48 kHz.
void applyDistanceShelf(std::vector<double>& y, const MicModelSettings& s)
{
    const double wz = s.shelfFactor * 343.0 / std::clamp(s.distanceM, 0.01, 2.0);
    const double wp = s.shelfFactor * 343.0 / s.referenceDistanceM;
    const double k = 96000.0;
    double previousIn = 0.0, previousOut = 0.0;
    for (double& v : y)
    {
        const double in = v;
        const double out = ((wz + k) * in + (wz - k) * previousIn - (wp - k) * previousOut) / (wp + k);
        previousIn = in;
        previousOut = out;
        v = out;
    }
}

// Taps per phase of the up-sampler: phase r uses kernel taps r, r + 4, ... up to 128.
constexpr int phaseTaps[factor] = {33, 32, 32, 32};
constexpr int lookAhead = (kernelTaps - 1) / factor; // input samples the down-sampler reads ahead
constexpr std::size_t blockLength = 1024;            // input samples per block

// The transformer stage between blocks: the core with its running state, the coupling corner
// and the previous input value.
struct TransformerStage
{
    TransformerCore core;
    double wc = 0.0;
    double previous = 0.0;
};

TransformerStage makeTransformerStage(const MicModelSettings& s)
{
    TransformerStage stage;
    stage.core.coreScale = s.coreScale;
    stage.core.coreAlpha = s.coreAlpha;
    stage.core.coreReversibility = s.coreReversibility;
    stage.core.corePinning = s.corePinning;
    stage.core.couplingCornerHz = s.couplingCornerHz;
    stage.core.transformerDrive = s.transformerDrive;
    const double c = s.coreReversibility;
    const double chi0 = (c / 3.0) / (1.0 - s.coreAlpha * c / 3.0);
    stage.wc = 2.0 * pi * s.couplingCornerHz * (1.0 + s.coreScale * chi0);
    return stage;
}

// The core's rates without hyperbolic functions: a series for small fields (which also avoids the
// cancellation in coth(x) - 1/x), one exponential otherwise, and the susceptibility and the rates
// over one common denominator, so that a single division yields both rates.
MIRELANE_FORCE_INLINE void coreRates(const TransformerCore& core, double u, double h, double m, double wc,
                                     double& dh, double& dm)
{
    const double alpha = core.coreAlpha, c = core.coreReversibility, k = core.corePinning;
    const double a = u - wc * h;
    const double he = h + alpha * m;
    const double x = std::abs(he);

    // |L(he)| and L'(he) of the Langevin function L(x) = coth(x) - 1/x.
    double magnitude, slope;
    if (x < 0.001)
    {
        magnitude = x / 3.0;
        slope = 1.0 / 3.0;
    }
    else if (x < 0.1)
    {
        // Taylor series through x^11 and x^10; the next terms are below 1e-17 here.
        const double y = x * x;
        const double y2 = y * y;
        const double l01 = 1.0 / 3.0 + y * (-1.0 / 45.0);
        const double l23 = 2.0 / 945.0 + y * (-1.0 / 4725.0);
        const double l45 = 2.0 / 93555.0 + y * (-1382.0 / 638512875.0);
        const double s01 = 1.0 / 3.0 + y * (-1.0 / 15.0);
        const double s23 = 2.0 / 189.0 + y * (-1.0 / 675.0);
        const double s45 = 2.0 / 10395.0 + y * (-1382.0 / 58046625.0);
        magnitude = x * (l01 + y2 * (l23 + y2 * l45));
        slope = s01 + y2 * (s23 + y2 * s45);
    }
    else
    {
        const double e = std::exp(-2.0 * x);
        const double inverse = 1.0 / x;
        const double coth = (1.0 + e) / (1.0 - e);
        magnitude = coth - inverse;
        slope = inverse * inverse - coth * coth + 1.0;
    }
    const double langevin = std::copysign(magnitude, he);

    // chi = max(0, (c dL + irr) / d2) with irr = (1 - c) g / d1, over the common denominator d1 d2;
    // then dh = a / (1 + S chi) and dm = dh chi.
    const double gap = langevin - m;
    const double g = std::abs(gap);
    const bool irreversible = a >= 0.0 ? gap > 0.0 : gap < 0.0;
    const double d1 = irreversible ? std::max(1e-6, (1.0 - c) * k - alpha * g) : 1.0;
    const double gUsed = irreversible ? g : 0.0;
    const double d2 = std::max(1e-6, 1.0 - c * alpha * slope);
    const double numerator = std::max(0.0, c * slope * d1 + (1.0 - c) * gUsed);
    const double denominator = d1 * d2;
    const double r = a / (denominator + core.coreScale * numerator);
    dh = r * denominator;
    dm = r * numerator;
}

// One classic RK4 step per value at 192 kHz, the drive taken at the step's start, middle and end.
void runTransformer(double* v, std::size_t count, TransformerStage& stage)
{
    constexpr double halfStep = 2.6041666666666666e-06;
    constexpr double step = 5.208333333333333e-06;
    constexpr double sixthStep = 8.680555555555555e-07;
    const TransformerCore& core = stage.core;
    const double wc = stage.wc;
    const double drive = core.transformerDrive;
    double hs = core.h, ms = core.m, p = stage.previous;
    for (std::size_t i = 0; i < count; ++i)
    {
        const double in = v[i];
        const double u0 = drive * p;
        const double u1 = drive * in;
        const double uh = (u0 + u1) * 0.5;
        double k1h, k1m, k2h, k2m, k3h, k3m, k4h, k4m;
        coreRates(core, u0, hs, ms, wc, k1h, k1m);
        coreRates(core, uh, hs + k1h * halfStep, ms + k1m * halfStep, wc, k2h, k2m);
        coreRates(core, uh, hs + k2h * halfStep, ms + k2m * halfStep, wc, k3h, k3m);
        coreRates(core, u1, hs + k3h * step, ms + k3m * step, wc, k4h, k4m);
        hs = hs + (k1h + 2.0 * k2h + 2.0 * k3h + k4h) * sixthStep;
        ms = std::clamp(ms + (k1m + 2.0 * k2m + 2.0 * k3m + k4m) * sixthStep, -1.0, 1.0);
        p = in;
        v[i] = in - wc * hs / drive;
    }
    stage.core.h = hs;
    stage.core.m = ms;
    stage.previous = p;
}

// out[i] = sum over j of taps[j] * sources[j][i], the terms of each sum added in tap order.
// Eight outputs at a time stay in registers while the taps go by.
void sumOfProducts(const double* taps, const double* const* sources, int tapCount, double* out,
                   std::size_t count)
{
    std::size_t i = 0;
#if MIRELANE_SSE2
    for (; i + 8 <= count; i += 8)
    {
        __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(), a3 = _mm_setzero_pd();
        for (int j = 0; j < tapCount; ++j)
        {
            const __m128d tap = _mm_set1_pd(taps[j]);
            const double* src = sources[j] + i;
            a0 = _mm_add_pd(a0, _mm_mul_pd(tap, _mm_loadu_pd(src)));
            a1 = _mm_add_pd(a1, _mm_mul_pd(tap, _mm_loadu_pd(src + 2)));
            a2 = _mm_add_pd(a2, _mm_mul_pd(tap, _mm_loadu_pd(src + 4)));
            a3 = _mm_add_pd(a3, _mm_mul_pd(tap, _mm_loadu_pd(src + 6)));
        }
        _mm_storeu_pd(out + i, a0);
        _mm_storeu_pd(out + i + 2, a1);
        _mm_storeu_pd(out + i + 4, a2);
        _mm_storeu_pd(out + i + 6, a3);
    }
#endif
    for (; i < count; ++i)
    {
        double acc = 0.0;
        for (int j = 0; j < tapCount; ++j)
            acc += taps[j] * sources[j][i];
        out[i] = acc;
    }
}

// Up-sampling, preamp, transformer and down-sampling, streamed block by block so that the
// 192 kHz signal never exists whole. Every polyphase sum adds its terms in the same order as
// the plain formula (zeros stand in for samples outside the signal), so the results match it.
std::vector<double> runOversampled(const std::vector<double>& y, const MicModelSettings& s)
{
    const std::vector<double>& kernel = oversamplingKernel();
    const std::size_t n = y.size();

    // The signal with zeros before and after, so that no sum needs a bounds test.
    std::vector<double> padded(n + 2 * lookAhead, 0.0);
    std::copy(y.begin(), y.end(), padded.begin() + lookAhead);

    const bool preampOn = s.preampDrive > 0.0;
    PreampTable table;
    if (preampOn)
        table = buildPreampTable(s, s.inputRangeVolts);
    const double drive = s.preampDrive;
    const double range = s.inputRangeVolts;

    const bool transformerOn = s.transformerEnabled;
    TransformerStage transformer = makeTransformerStage(s);

    // Up-sampled values: 128 of history, then the current block.
    constexpr std::size_t history = kernelTaps - 1;
    std::vector<double> up(history + factor * blockLength, 0.0);
    std::vector<double> phase[factor];
    for (auto& p : phase)
        p.assign(history / factor + blockLength, 0.0);
    std::vector<double> acc(blockLength);
    const double* sources[kernelTaps];
    double phaseKernel[factor][phaseTaps[0]];
    for (int r = 0; r < factor; ++r)
        for (int j = 0; j < phaseTaps[r]; ++j)
            phaseKernel[r][j] = kernel[static_cast<std::size_t>(r + factor * j)];

    std::vector<double> out(n);
    for (std::size_t start = 0; start < n + lookAhead; start += blockLength)
    {
        const std::size_t count = std::min(blockLength, n + lookAhead - start);
        const std::size_t live = start < n ? std::min(count, n - start) : 0;
        double* block = up.data() + history;

        // up[4q + r] = 4 * sum over j of kernel[r + 4j] * x[q - j].
        for (int r = 0; r < factor; ++r)
        {
            for (int j = 0; j < phaseTaps[r]; ++j)
                sources[j] = padded.data() + lookAhead + start - j;
            sumOfProducts(phaseKernel[r], sources, phaseTaps[r], acc.data(), live);
            for (std::size_t i = 0; i < live; ++i)
                block[factor * i + r] = factor * acc[i];
        }
        // Past the signal's end the 192 kHz signal is zero, not the stages' response to zero.
        std::fill(block + factor * live, block + factor * count, 0.0);

        if (preampOn)
        {
            const double* t = table.values.data();
            for (std::size_t i = 0; i < factor * live; ++i)
            {
                const double pos = std::clamp((drive * block[i] / range + 1.0) * 0.5 * 4096.0, 0.0, 4096.0);
                const int idx = std::min(static_cast<int>(pos), 4095);
                block[i] = (t[idx] + (t[idx + 1] - t[idx]) * (pos - idx)) / drive;
            }
        }
        if (transformerOn)
            runTransformer(block, factor * live, transformer);

        // out[l] = sum over j of kernel[j] * up[4l + 128 - j], read from the four phases.
        const std::size_t spanned = history / factor + count;
        for (int r = 0; r < factor; ++r)
            for (std::size_t q = 0; q < spanned; ++q)
                phase[r][q] = up[factor * q + static_cast<std::size_t>(r)];
        // Outputs start - 32 to start + count - 33 are complete now.
        const std::size_t first = start >= lookAhead ? 0 : lookAhead - start;
        const std::size_t last = std::min(count, n + lookAhead - start);
        if (first < last)
        {
            for (int j = 0; j < kernelTaps; ++j)
            {
                const int t = static_cast<int>(history) - j; // out[l] reads up[4i + t]
                sources[j] = phase[t % factor].data() + t / factor + first;
            }
            sumOfProducts(kernel.data(), sources, kernelTaps, acc.data(), last - first);
            std::copy(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(last - first),
                      out.begin() + static_cast<std::ptrdiff_t>(start + first - lookAhead));
        }

        std::copy(up.end() - static_cast<std::ptrdiff_t>(history), up.end(), up.begin());
        if (count < blockLength)
            break;
    }
    return out;
}
} // namespace

void TransformerCore::derivative(double u, double hIn, double mIn, double wc, double& dh, double& dm) const
{
    coreRates(*this, u, hIn, mIn, wc, dh, dm);
}

const std::vector<double>& oversamplingKernel()
{
    static const std::vector<double> kernel = []
    {
        std::vector<double> taps(kernelTaps);
        const double norm = besselI0(8.0);
        for (int j = 0; j < kernelTaps; ++j)
        {
            const double t = j - 64.0;
            const double sinc = t == 0.0 ? 0.25 : std::sin(pi * t / 4.0) / (pi * t);
            const double r = t / 64.0;
            const double window = besselI0(8.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
            taps[static_cast<std::size_t>(j)] = sinc * window;
        }
        return taps;
    }();
    return kernel;
}

std::vector<double> processMicModel(const std::vector<double>& x, const MicModelSettings& settings)
{
    std::vector<double> y(x);
    filterSections(y, settings);
    if (std::abs(settings.distanceM - settings.referenceDistanceM) > 1e-6)
        applyDistanceShelf(y, settings);
    if (settings.preampDrive <= 0.0 && !settings.transformerEnabled)
        return y;

    return runOversampled(y, settings);
}

std::vector<float> applyMicModel(const std::vector<float>& x, const MicModelSettings& settings)
{
    if (!isWithinSampleBounds(x))
        return applyMicModel(withinSampleBounds(x), settings);
    if (x.size() < 4096)
        return x;
    std::vector<double> signal(x.begin(), x.end());
    const double loudness = measureIntegratedLoudness(signal);
    const double g = std::pow(10.0, (-18.0 - loudness) / 20.0);
    for (double& v : signal)
        v *= g;
    const std::vector<double> y = processMicModel(signal, settings);
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(y[i] / g);
    return out;
}
