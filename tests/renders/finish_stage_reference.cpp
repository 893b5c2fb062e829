/*
 * Evaluates four spectral stages in the most direct way, as a yardstick for faster code. Each
 * stage takes samples, turns them into frames with stft, derives a real gain for each frame and
 * bin from the powers, scales the bins and returns through istft at the input's length. The stages
 * share no state; what carries over from frame to frame lives in local variables, so frames must
 * be visited in time order. Spectra are flat arrays indexed t * B + k, and a frame step is 512
 * samples, about 10.67 ms at 48 kHz.
 */
#include "finish_stage_reference.h"

#include "dsp/fft.h"
#include "renders/resonance_suppression.h"
#include "renders/static_eq.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace finish_reference
{
namespace
{
// Bins 0 to 1024 of a 2048-point transform; the upper half of a real signal's spectrum is their
// mirror image.
constexpr int B = 1025;

double hz(int k)
{
    return k * 48000.0 * 0.00048828125;
}

double clamp01(double v)
{
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

// The offset keeps later logarithms and divisions finite when a bin is exactly zero, as in
// silence.
std::vector<double> powerOf(const FinishSpectrogram& s, double offset)
{
    std::vector<double> p(s.bins.size());
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = std::norm(s.bins[i]) + offset;
    return p;
}

std::vector<double> band(const std::vector<double>& p, int frames, double lo, double hi)
{
    std::vector<double> e(static_cast<std::size_t>(frames), 0.0);
    for (int t = 0; t < frames; ++t)
        for (int k = 0; k < B; ++k)
            if (hz(k) >= lo && hz(k) <= hi)
                e[static_cast<std::size_t>(t)] += p[static_cast<std::size_t>(t * B + k)];
    return e;
}

double pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    // Interpolates between sorted neighbours: for five values and p = 60 the position is 2.4, so
    // the result lies 0.4 of the way from v[2] to v[3]. The vector is passed by value because
    // sorting must not disturb the caller's frame order.
    const double pos = (p / 100.0) * static_cast<double>(v.size() - 1);
    const auto i = static_cast<std::size_t>(pos);
    const std::size_t j = std::min(i + 1, v.size() - 1);
    return v[i] + (v[j] - v[i]) * (pos - static_cast<double>(i));
}

// A real factor on both parts changes the amplitude and leaves the phase alone.
void scale(FinishSpectrogram& s, std::size_t i, double g)
{
    s.bins[i] = std::complex<double>(s.bins[i].real() * g, s.bins[i].imag() * g);
}
} // namespace

FinishSpectrogram stft(const std::vector<double>& x)
{
    const auto& w = finishWindow();
    const long n = static_cast<long>(x.size());
    FinishSpectrogram s;
    // Rounds up to whole steps and adds one: 1000 samples give 3 frames, and an empty input still
    // gives 1.
    s.frameCount = static_cast<int>((n + 511) / 512 + 1);
    s.bins.resize(static_cast<std::size_t>(s.frameCount) * B);
    std::vector<std::complex<double>> buf(2048);
    for (int t = 0; t < s.frameCount; ++t)
    {
        for (int k = 0; k < 2048; ++k)
        {
            // Frame t is centred on sample 512 * t, so the first frame reaches 1024 samples before
            // the signal. The index is signed for that reason, and positions outside the signal
            // read as zero.
            const long i = 512L * t - 1024 + k;
            buf[static_cast<std::size_t>(k)] =
                (i >= 0 && i < n) ? x[static_cast<std::size_t>(i)] * w.values[static_cast<std::size_t>(k)]
                                  : 0.0;
        }
        fftInPlace(buf, false);
        for (int k = 0; k < B; ++k)
            s.bins[static_cast<std::size_t>(t * B + k)] =
                std::complex<double>(buf[static_cast<std::size_t>(k)].real() / w.sum,
                                     buf[static_cast<std::size_t>(k)].imag() / w.sum);
    }
    return s;
}

std::vector<double> istft(const FinishSpectrogram& s, std::size_t n)
{
    const auto& w = finishWindow();
    // The last frame starts at (frameCount - 1) * 512 and is 2048 long, which ends exactly here.
    const std::size_t len = static_cast<std::size_t>(s.frameCount + 3) * 512;
    std::vector<double> sig(len, 0.0), wsum(len, 0.0);
    std::vector<std::complex<double>> buf(2048);
    for (int j = 0; j < s.frameCount; ++j)
    {
        for (int b = 0; b < B; ++b)
            buf[static_cast<std::size_t>(b)] = s.bins[static_cast<std::size_t>(j * B + b)];
        // Rebuilds the upper half as conjugates so the inverse transform comes out real. Bins 0
        // and 1024 are their own mirrors and are left out.
        for (int b = 1; b <= 1023; ++b)
            buf[static_cast<std::size_t>(2048 - b)] = std::conj(s.bins[static_cast<std::size_t>(j * B + b)]);
        fftInPlace(buf, true);
        for (std::size_t k = 0; k < 2048; ++k)
        {
            // Multiplying by w.sum cancels the division in stft. The window is applied a second
            // time here, which is why the overlap is normalised by the sum of squared windows.
            sig[512 * static_cast<std::size_t>(j) + k] += buf[k].real() * w.values[k] * w.sum;
            wsum[512 * static_cast<std::size_t>(j) + k] += w.values[k] * w.values[k];
        }
    }
    std::vector<double> out(n, 0.0);
    // Skips the 1024 samples that lie before the signal. With a frame count from stft for the same
    // n, the bound covers all n samples; a larger n leaves the tail at zero.
    for (std::size_t i = 0; i < n && i + 1024 < len - 1024; ++i)
        out[i] = sig[i + 1024] / (wsum[i + 1024] > 1e-10 ? wsum[i + 1024] : 1.0);
    return out;
}

std::vector<double> smoothOctave(const std::vector<double>& v, int frames, double octaves)
{
    std::vector<double> r(v.size(), 0.0);
    const double a = std::pow(2.0, 0.5 * octaves) - std::pow(2.0, -0.5 * octaves);
    for (int t = 0; t < frames; ++t)
        for (int i = 0; i < B; ++i)
        {
            // Half the band's width in bins, growing in proportion to frequency. For a third of an
            // octave at bin 100 it is 11.58, rounded to 12, so bins 88 to 112 are averaged. The
            // minimum of 1 keeps some smoothing at the lowest bins.
            const double c = i * 48000.0 * 0.00048828125 * a * 0.5 / 23.4375;
            const int d = std::max(1, static_cast<int>(std::nearbyint(c)));
            const int lo = std::max(0, i - d), hi = std::min(B, i + d + 1);
            double sum = 0.0;
            for (int k = lo; k < hi; ++k)
                sum += v[static_cast<std::size_t>(t * B + k)];
            // Windows are cut short at the spectrum's ends, so the divisor is the actual number of
            // bins.
            r[static_cast<std::size_t>(t * B + i)] = sum / (hi - lo);
        }
    return r;
}

std::vector<double> smoothFrames(const std::vector<double>& v, int frames, int a)
{
    std::vector<double> r(v.size(), 0.0);
    for (int t = 0; t < frames; ++t)
        for (int k = 0; k < B; ++k)
        {
            double sum = 0.0;
            // Exactly a frames: width 3 spans t-1 to t+1, width 28 spans t-14 to t+13. Past either
            // end the edge frame is repeated, which keeps the divisor constant.
            for (int j = t - a / 2; j <= t + a - a / 2 - 1; ++j)
                sum += v[static_cast<std::size_t>(std::clamp(j, 0, frames - 1) * B + k)];
            r[static_cast<std::size_t>(t * B + k)] = sum / a;
        }
    return r;
}

std::vector<double> smoothBins(const std::vector<double>& v, int frames)
{
    std::vector<double> r(v.size(), 0.0);
    for (int t = 0; t < frames; ++t)
        for (int b = 0; b < B; ++b)
        {
            double sum = 0.0;
            for (int j = b - 2; j <= b + 2; ++j)
                sum += v[static_cast<std::size_t>(t * B + std::clamp(j, 0, B - 1))];
            r[static_cast<std::size_t>(t * B + b)] = sum / 5.0;
        }
    return r;
}

std::vector<double> suppressResonances(const std::vector<double>& x)
{
    FinishSpectrogram X = stft(x);
    const int T = X.frameCount;
    const std::vector<double> P = powerOf(X, 1e-18);
    const std::vector<double> s1 = smoothOctave(P, T, 0.166666666667);
    const std::vector<double> s2 = smoothOctave(P, T, 2.0);
    std::vector<double> r(P.size());
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < B; ++k)
        {
            const std::size_t i = static_cast<std::size_t>(t * B + k);
            const double f = std::max(1.0, hz(k));
            // Fades in from 300 to about 424 Hz and out from about 11.3 to 16 kHz; outside that
            // range the reduction is zero.
            const double w = clamp01(2 * std::log2(f / 300)) * clamp01(2 * std::log2(16000 / f));
            const double F = 10 * std::log10(s1[i]) - 10 * std::log10(s2[i]) + 1.5;
            // Soft knee over -3 to 3 dB: the parabola gives 0 at -3 and 3 at 3, so it meets both
            // straight parts without a step.
            const double knee = F <= -3 ? 0.0 : (F >= 3 ? F : (F + 3) * (F + 3) / 12);
            r[i] = std::clamp(knee * 0.522087078471 * resonanceSensitivity[static_cast<std::size_t>(k)], 0.0,
                              12.0) *
                   w;
        }
    for (int k = 0; k < B; ++k)
    {
        const double s = std::sqrt(std::max(100.0, hz(k)) / 1000);
        // Time constants in frames: at 1 kHz about 5 ms up and 80 ms down, halved at 4 kHz. Bins
        // below 100 Hz use the value for 100 Hz.
        const double attack = std::exp(-1 / std::max(0.001, 0.46875 / s));
        const double release = std::exp(-1 / std::max(0.001, 7.5 / s));
        // Starting from the first frame's own reduction avoids a fade-in at the beginning.
        double e = r[static_cast<std::size_t>(k)];
        for (int t = 0; t < T; ++t)
        {
            double& v = r[static_cast<std::size_t>(t * B + k)];
            const double c = v > e ? attack : release;
            e = (1 - c) * v + c * e;
            v = e;
        }
    }
    // The smoothing over bins averages power ratios, not decibels, so large reductions dominate: a
    // 12 dB bin beside a 0 dB bin averages to about 9.3 dB. The result is turned back into
    // decibels and negated below.
    for (double& v : r)
        v = std::pow(10.0, v / 10);
    const std::vector<double> q = smoothOctave(r, T, 0.166666666667);
    for (std::size_t i = 0; i < q.size(); ++i)
        scale(X, i, std::pow(10.0, -10 * std::log10(q[i]) / 20));
    return istft(X, x.size());
}

std::vector<double> deEss(const std::vector<double>& x)
{
    FinishSpectrogram X = stft(x);
    const int T = X.frameCount;
    const std::vector<double> P = powerOf(X, 1e-18);
    const std::vector<double> high = band(P, T, 5000, 12000), low = band(P, T, 200, 3000);
    std::vector<double> level(high.size());
    for (std::size_t t = 0; t < level.size(); ++t)
        level[t] = 10 * std::log10(high[t]);
    const double p = pct(level, 60);
    const double c = std::exp(-4.0 / 15.0);
    double s = 0;
    for (int t = 0; t < T; ++t)
    {
        const auto ut = static_cast<std::size_t>(t);
        double target = 0;
        // Strictly above the 60th percentile, so when all frames are equally loud none is treated.
        // A quarter of the lead is taken, reaching the 6 dB cap at a 24 dB lead.
        if (level[ut] > p)
            target = std::clamp(10 * std::log10(high[ut] / (low[ut] + 1e-18)) * 0.25, 0.0, 6.0);
        // Rises at once and falls back with a time constant of about 40 ms.
        s = target > s ? target : (1 - c) * target + c * s;
        for (int k = 0; k < B; ++k)
        {
            // Half the reduction up to about 3.57 kHz, all of it from about 5.05 kHz.
            const double v = 0.5 + 0.5 * clamp01(2 * std::log2(std::max(1.0, hz(k)) / 3571.4285714285716));
            scale(X, static_cast<std::size_t>(t * B + k), std::pow(10.0, -(v * s) / 20));
        }
    }
    return istft(X, x.size());
}

std::vector<double> applyStaticEq(const std::vector<double>& x)
{
    FinishSpectrogram X = stft(x);
    const int T = X.frameCount;
    const std::vector<double> P = powerOf(X, 1e-18);
    std::vector<double> level = band(P, T, 150, 5000);
    for (double& v : level)
        v = 10 * std::log10(v);
    const double threshold = pct(level, 95) - 30;
    std::vector<double> H(P.size());
    int last = 0;
    for (int t = 0; t < T; ++t)
    {
        // Quiet frames reuse the spectrum of the last loud one, so pauses do not steer the
        // equaliser. Before the first loud frame, frame 0 stands in.
        if (level[static_cast<std::size_t>(t)] > threshold)
            last = t;
        for (int k = 0; k < B; ++k)
            H[static_cast<std::size_t>(t * B + k)] = P[static_cast<std::size_t>(last * B + k)];
    }
    const std::vector<double> tracked = smoothFrames(H, T, 28);
    const std::vector<double> A = smoothOctave(tracked, T, 1.0 / 3.0), Bw = smoothOctave(tracked, T, 4.0);
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < B; ++k)
        {
            const std::size_t i = static_cast<std::size_t>(t * B + k);
            // Pulls the third-octave view slightly towards the four-octave one: a 10 dB peak is
            // lowered by 0.7 dB. Outside 60 Hz to 18 kHz only the fixed curve acts.
            const double g = (hz(k) >= 60 && hz(k) <= 18000)
                                 ? -0.07 * (10 * std::log10(A[i]) - 10 * std::log10(Bw[i]))
                                 : 0.0;
            scale(X, i, std::pow(10.0, (g + staticEqCurve[static_cast<std::size_t>(k)]) / 20));
        }
    return istft(X, x.size());
}

std::vector<double> reduceNoise(const std::vector<double>& x)
{
    FinishSpectrogram X = stft(x);
    const int T = X.frameCount;
    const std::vector<double> P = powerOf(X, 1e-20);
    const std::vector<double> Ps = smoothBins(smoothFrames(P, T, 3), T);
    const double F0 = std::pow(10.0, -0.6);
    const double c = std::exp(-4.0 / 45.0);
    std::vector<double> G(P.size());
    for (int k = 0; k < B; ++k)
    {
        std::vector<double> column;
        for (int t = 0; t < T; ++t)
            column.push_back(Ps[static_cast<std::size_t>(t * B + k)]);
        // The noise estimate for a bin is 1.6 times the 8th percentile of its smoothed power over
        // all frames, so the whole signal must be analysed before any gain is known.
        const double N = 1.6 * pct(column, 8);
        double previous = 0;
        for (int m = 0; m < T; ++m)
        {
            const std::size_t i = static_cast<std::size_t>(m * B + k);
            // Power at the percentile itself gives 1 - 3.2, which is held at the -12 dB floor; ten
            // times that power gives 0.68, a gain of about 0.82.
            double g = std::sqrt(std::clamp(1 - 2 * N / Ps[i], F0 * F0, 1.0));
            // The maximum makes a rising gain take effect immediately, while a falling one decays
            // over about 120 ms.
            if (m > 0)
                g = std::max((1 - c) * g + c * previous, g);
            G[i] = previous = g;
        }
    }
    const std::vector<double> G2 = smoothBins(G, T);
    std::vector<double> level = band(P, T, 150, 5000);
    for (double& v : level)
        v = 10 * std::log10(v);
    const double v0 = pct(level, 95) - 44;
    const double u = std::exp(-8.0 / 135.0);
    double state = 0;
    for (int t = 0; t < T; ++t)
    {
        // Frames within 32 dB of the 95th percentile give 1, those 44 dB or more below give 0. At
        // 38 dB below, a steady level gives 0.5 and so a 5 dB cut.
        const double b = clamp01((level[static_cast<std::size_t>(t)] - v0) / 12);
        // The first frame sets the state directly. Afterwards it opens at once and closes with a
        // time constant of about 180 ms.
        state = (t == 0 || b > state) ? b : (1 - u) * b + u * state;
        const double broadband = std::pow(10.0, -10 * (1 - state) / 20);
        for (int k = 0; k < B; ++k)
            scale(X, static_cast<std::size_t>(t * B + k),
                  broadband * G2[static_cast<std::size_t>(t * B + k)]);
    }
    return istft(X, x.size());
}
} // namespace finish_reference
