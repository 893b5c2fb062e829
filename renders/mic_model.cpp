#include "renders/mic_model.h"

#include "renders/finish_analysis.h"
#include "renders/preamp_model.h"

#include <algorithm>
#include <cmath>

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

void filterSections(std::vector<double>& y, const MicModelSettings& s)
{
    const int count = std::min(std::max(s.sectionCount, 0), 16);
    for (int r = 0; r < count; ++r)
    {
        const double b0 = s.sections[r][0], b1 = s.sections[r][1], b2 = s.sections[r][2];
        const double a1 = s.sections[r][3], a2 = s.sections[r][4];
        double s1 = 0.0, s2 = 0.0;
        for (double& v : y)
        {
            const double in = v;
            const double out = b0 * in + s1;
            s1 = b1 * in - a1 * out + s2;
            s2 = b2 * in - a2 * out;
            v = out;
        }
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

std::vector<double> upsample(const std::vector<double>& x)
{
    const std::vector<double>& kernel = oversamplingKernel();
    const long n = static_cast<long>(x.size());
    std::vector<double> up(static_cast<std::size_t>(n) * factor);
    for (long i = 0; i < n * factor; ++i)
    {
        double sum = 0.0;
        for (long k = i % factor; k < kernelTaps; k += factor)
        {
            const long q = (i - k) / factor;
            if (i - k >= 0 && q < n)
                sum += kernel[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(q)];
        }
        up[static_cast<std::size_t>(i)] = factor * sum;
    }
    return up;
}

std::vector<double> downsample(const std::vector<double>& up, std::size_t n)
{
    const std::vector<double>& kernel = oversamplingKernel();
    const long total = static_cast<long>(up.size());
    std::vector<double> out(n);
    for (long l = 0; l < static_cast<long>(n); ++l)
    {
        double sum = 0.0;
        for (long j = 0; j < kernelTaps; ++j)
        {
            const long idx = factor * l + (kernelTaps - 1) - j;
            if (idx >= 0 && idx < total)
                sum += kernel[static_cast<std::size_t>(j)] * up[static_cast<std::size_t>(idx)];
        }
        out[static_cast<std::size_t>(l)] = sum;
    }
    return out;
}

void applyPreamp(std::vector<double>& up, const MicModelSettings& s)
{
    const PreampTable table = buildPreampTable(s, s.inputRangeVolts);
    const double* t = table.values.data();
    const double drive = s.preampDrive;
    const double range = s.inputRangeVolts;
    for (double& v : up)
    {
        const double pos = std::clamp((drive * v / range + 1.0) * 0.5 * 4096.0, 0.0, 4096.0);
        const int i = std::min(static_cast<int>(pos), 4095);
        v = (t[i] + (t[i + 1] - t[i]) * (pos - i)) / drive;
    }
}

void applyTransformer(std::vector<double>& up, const MicModelSettings& s)
{
    TransformerCore core;
    core.coreScale = s.coreScale;
    core.coreAlpha = s.coreAlpha;
    core.coreReversibility = s.coreReversibility;
    core.corePinning = s.corePinning;
    core.couplingCornerHz = s.couplingCornerHz;
    core.transformerDrive = s.transformerDrive;

    const double c = core.coreReversibility;
    const double chi0 = (c / 3.0) / (1.0 - core.coreAlpha * c / 3.0);
    const double wc = 2.0 * pi * core.couplingCornerHz * (1.0 + core.coreScale * chi0);

    constexpr double halfStep = 2.6041666666666666e-06;
    constexpr double step = 5.208333333333333e-06;
    constexpr double sixthStep = 8.680555555555555e-07;
    const double drive = core.transformerDrive;
    double h = 0.0, m = 0.0, previous = 0.0;
    for (double& v : up)
    {
        const double u0 = drive * previous;
        const double u1 = drive * v;
        const double uh = (u0 + u1) * 0.5;
        double k1h, k1m, k2h, k2m, k3h, k3m, k4h, k4m;
        core.derivative(u0, h, m, wc, k1h, k1m);
        core.derivative(uh, h + k1h * halfStep, m + k1m * halfStep, wc, k2h, k2m);
        core.derivative(uh, h + k2h * halfStep, m + k2m * halfStep, wc, k3h, k3m);
        core.derivative(u1, h + k3h * step, m + k3m * step, wc, k4h, k4m);
        h = h + (k1h + 2.0 * k2h + 2.0 * k3h + k4h) * sixthStep;
        m = std::clamp(m + (k1m + 2.0 * k2m + 2.0 * k3m + k4m) * sixthStep, -1.0, 1.0);
        previous = v;
        v = v - wc * h / drive;
    }
}
} // namespace

void TransformerCore::derivative(double u, double hIn, double mIn, double wc, double& dh, double& dm) const
{
    const double alpha = coreAlpha, c = coreReversibility, k = corePinning, scale = coreScale;
    const double a = u - wc * hIn;
    const double dir = a >= 0.0 ? 1.0 : -1.0;
    const double he = hIn + alpha * mIn;
    double langevin, slope;
    if (std::abs(he) < 0.001)
    {
        langevin = he / 3.0;
        slope = 1.0 / 3.0;
    }
    else
    {
        const double coth = 1.0 / std::tanh(he);
        langevin = coth - 1.0 / he;
        slope = 1.0 / (he * he) - coth * coth + 1.0;
    }
    const double gap = langevin - mIn;
    double irr = 0.0;
    if (dir * gap > 0.0)
        irr = (1.0 - c) * std::abs(gap) / std::max(1e-6, (1.0 - c) * k - alpha * std::abs(gap));
    const double chi = std::max(0.0, (c * slope + irr) / std::max(1e-6, 1.0 - c * alpha * slope));
    dh = a / (1.0 + scale * chi);
    dm = dh * chi;
}

const std::vector<double>& oversamplingKernel()
{
    static const std::vector<double> kernel = [] {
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

    std::vector<double> up = upsample(y);
    if (settings.preampDrive > 0.0)
        applyPreamp(up, settings);
    if (settings.transformerEnabled)
        applyTransformer(up, settings);
    return downsample(up, y.size());
}

std::vector<float> applyMicModel(const std::vector<float>& x, const MicModelSettings& settings)
{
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
