// The stages share transforms between frames and run on several threads; here each is
// checked against a plain, single-threaded, one-frame-at-a-time evaluation of the same
// formulas.

#include "dsp/fft.h"
#include "restorer/level_envelope.h"
#include "restorer/long_term_spectrum.h"
#include "restorer/low_band.h"
#include "restorer/model_pass.h"

#include "test_signals.h"
#include "tests/dsp/reference/close_to_direct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace
{
using Spectrum = std::vector<std::complex<double>>;
constexpr double pi = 3.14159265358979323846;
// Frames overlap by three quarters. The root-Hann window is applied once before the transform and
// once after the inverse, and the resulting Hann windows at this hop add up to 2 wherever all
// frames are present.
constexpr int size = 4096;
constexpr int hop = 1024;
constexpr double binHz = 48000.0 / size;

std::vector<double> window()
{
    std::vector<double> w(size);
    for (int i = 0; i < size; ++i)
        w[i] = std::sqrt(0.5 - 0.5 * std::cos(2.0 * pi * i / size));
    return w;
}

// Spectrum of frame t, centred on sample t * hop. Samples before the start, from valid on, or past
// the end of x count as zero, so valid may exceed x.size(); directLowBand depends on that when dry
// is the shorter take.
Spectrum frameOf(const std::vector<float>& x, long long valid, int t)
{
    static const std::vector<double> w = window();
    Spectrum frame(size);
    for (int i = 0; i < size; ++i)
    {
        const long long j = 1LL * t * hop - size / 2 + i;
        frame[i] = (j >= 0 && j < valid && j < static_cast<long long>(x.size())) ? w[i] * x[j] : 0.0;
    }
    fftInPlace(frame, false);
    return frame;
}

// Interpolates between the two neighbouring ranks: for 11 values the position is 9.5, halfway
// between the two largest. The list must not be empty, as size() - 1 would wrap around. It is
// taken by value because sorting reorders it.
double percentile95(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const double pos = (v.size() - 1) * 0.95;
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - lo);
}

// Overlap-add of synth(t) (inverse-transformed frames) as the stages specify it.
template <typename Synth>
std::vector<float> overlapAdd(int frames, int valid, std::size_t outLength, Synth synth)
{
    static const std::vector<double> w = window();
    std::vector<double> ola(frames * hop + size, 0.0), power(frames * hop + size, 0.0);
    for (int t = 0; t < frames; ++t)
    {
        const Spectrum y = synth(t);
        for (int i = 0; i < size; ++i)
        {
            ola[t * hop + i] += y[i].real() * w[i];
            power[t * hop + i] += w[i] * w[i];
        }
    }
    std::vector<float> out(outLength, 0.0f);
    for (int j = 0; j < valid; ++j)
    {
        // Frame 0 starts size / 2 samples before the signal, hence the offset. Dividing by the
        // summed window power evens out places with fewer frames: sample 0 gets 1 + 0.5 = 1.5
        // instead of the 2 found further in. Where almost no window reaches, the divisor is 1,
        // which avoids dividing by nearly zero.
        const double q = power[j + size / 2];
        out[j] = static_cast<float>(ola[j + size / 2] / (q > 1e-10 ? q : 1.0));
    }
    return out;
}

std::vector<float> directLevelEnvelope(const std::vector<float>& dry, const std::vector<float>& wet)
{
    // The window is 19200 samples, the 0.4 s passed to matchLevelEnvelope by the test; the 6 dB
    // limit below corresponds to its last argument. Both must change together.
    const std::size_t m = std::min(dry.size(), wet.size()), w = 19200, half = w / 2;
    auto levels = [&](const std::vector<float>& x)
    {
        // Running sum of squares over the take with half a window of zeros in front, so p[k + w] -
        // p[k] is the energy of the window centred on sample k. The sum is divided by w even where
        // the window hangs over an edge, which lowers the level there in both takes alike.
        std::vector<double> p(m + w + half + 1, 0.0);
        for (std::size_t i = 0; i + 1 < p.size(); ++i)
        {
            const double v = (i >= half && i - half < m) ? x[i - half] : 0.0;
            p[i + 1] = p[i] + v * v;
        }
        std::vector<double> l;
        for (std::size_t k = 0; k < m; k += 480)
            l.push_back(10.0 * std::log10((p[k + w] - p[k]) / w + 1e-12));
        return l;
    };
    const std::vector<double> d = levels(dry), r = levels(wet);
    const int n = static_cast<int>(r.size());
    // The loudest block always exceeds this threshold, being at least the 95th percentile, so
    // diffs holds at least one value and the median below is defined.
    const double threshold = percentile95(r) - 30.0;
    std::vector<double> diffs;
    for (int b = 0; b < n; ++b)
        if (r[b] > threshold)
            diffs.push_back(d[b] - r[b]);
    std::sort(diffs.begin(), diffs.end());
    const std::size_t mid = diffs.size() / 2;
    const double median = diffs.size() % 2 ? diffs[mid] : (diffs[mid - 1] + diffs[mid]) / 2.0;
    std::vector<double> c(n, 0.0), sm(n, 0.0);
    // Removing the median leaves the overall level difference alone and corrects only departures
    // from it. Blocks at or under the threshold keep a correction of zero, so quiet passages are
    // not pulled towards dry.
    for (int b = 0; b < n; ++b)
        if (r[b] > threshold)
            c[b] = std::clamp(d[b] - r[b] - median, -6.0, 6.0);
    for (int b = 0; b < n; ++b)
        for (int j = b - 7; j <= b + 7; ++j)
            if (j >= 0 && j < n)
                sm[b] += c[j];
    // The divisor is 15 even at the ends, where blocks outside the take count as zero. A steady 3
    // dB correction therefore shrinks to 3 * 8 / 15 = 1.6 dB at the first block.
    for (auto& v : sm)
        v /= 15.0;
    std::vector<float> out(wet.begin(), wet.begin() + m);
    for (std::size_t j = 0; j < m; ++j)
    {
        // The value of block b applies at sample 480 * b + 240, with straight lines in dB between:
        // sample 480 gives t = 0.5, halfway from sm[0] to sm[1]. Before the first and after the
        // last of these points the end value is held, which also keeps the index + 1 in range.
        const double t = (static_cast<double>(j) - 240.0) / 480.0;
        const double v =
            t <= 0       ? sm[0]
            : t >= n - 1 ? sm[n - 1]
                         : sm[static_cast<int>(t)] + (sm[static_cast<int>(t) + 1] - sm[static_cast<int>(t)]) *
                                                         (t - static_cast<int>(t));
        out[j] *= static_cast<float>(std::pow(10.0, v / 20.0));
    }
    return out;
}

std::vector<float> directLowBand(const std::vector<float>& dry, const std::vector<float>& wet)
{
    const int n = static_cast<int>(wet.size());
    // Rounds n up to whole hops and adds one frame, so the last frame is centred at or past the
    // end. The outer remainder keeps an exact multiple from gaining an extra hop.
    const int frames = (n + (hop - n % hop) % hop) / hop + 1;
    const std::vector<double> w = window();
    double s = 0.0;
    for (double v : w)
        s += v;
    std::vector<double> levels(frames);
    for (int t = 0; t < frames; ++t)
    {
        const Spectrum x = frameOf(wet, n, t);
        double e = 0.0;
        // At 11.71875 Hz per bin this is about 152 to 1992 Hz, so the voice in wet steers the gain
        // rather than rumble below it.
        for (int k = 13; k <= 170; ++k)
            e += std::norm(x[k]);
        levels[t] = 10.0 * std::log10(e / (s * s) + 1e-20);
    }
    const double floorDb = percentile95(levels) - 45.0;
    const double release = std::exp(-0.35555555555555557);
    std::vector<double> gains(frames);
    // Starting from the first frame's own target avoids a false fade at the beginning.
    double g = std::clamp((levels[0] - floorDb) / 15.0, 0.0, 1.0);
    for (int t = 0; t < frames; ++t)
    {
        const double target = std::clamp((levels[t] - floorDb) / 15.0, 0.0, 1.0);
        // Opens at once and closes gradually: release is about 0.70, so after the level drops away
        // g goes 1, 0.70, 0.49, 0.34. At g = 0 the dry low band is 18 dB down, at g = 1 it passes
        // unchanged.
        g = target > g ? target : (1.0 - release) * target + release * g;
        gains[t] = std::pow(10.0, -(1.0 - g) * 18.0 / 20.0);
    }
    std::vector<double> m(size / 2 + 1);
    for (int k = 0; k <= size / 2; ++k)
    {
        // Crossfade weight of dry: 1 up to 130 Hz, 0 from 230 Hz and a raised cosine in log
        // frequency between, reaching 0.5 at the geometric mean of about 173 Hz. The floor of 1 Hz
        // keeps bin 0 out of log(0).
        const double r = std::log(std::max(1.0, binHz * k) / 130.0) / std::log(230.0 / 130.0);
        m[k] = (std::cos(pi * std::clamp(r, 0.0, 1.0)) + 1.0) * 0.5;
    }
    return overlapAdd(frames, n, wet.size(),
                      [&](int t)
                      {
                          const Spectrum d = frameOf(dry, n, t);
                          Spectrum y = frameOf(wet, n, t);
                          // The gain applies to the dry share only. Above 230 Hz m is zero and wet
                          // passes as it is; past the end of a shorter dry take d is zero and the
                          // low band fades out.
                          for (int k = 0; k <= size / 2; ++k)
                              y[k] = (1.0 - m[k]) * y[k] + m[k] * gains[t] * d[k];
                          // Only the lower half was changed, so the upper half is rebuilt as its
                          // mirrored conjugate; otherwise the inverse would not be real. Bins 0
                          // and size / 2 have no partner.
                          for (int k = 1; k < size / 2; ++k)
                              y[size - k] = std::conj(y[k]);
                          fftInPlace(y, true);
                          return y;
                      });
}

std::vector<float> directLongTermSpectrum(const std::vector<float>& dry, const std::vector<float>& wet,
                                          const TargetCurve& curve)
{
    const int u = static_cast<int>(std::min(dry.size(), wet.size()));
    const int frames = (u + (hop - u % hop) % hop) / hop + 1;
    const int bins = size / 2 + 1;
    // Average power spectrum in dB over the frames within 30 dB of the take's own 95th percentile
    // level, so pauses do not dilute it. Each take has its own gate, so the two may average
    // different frames.
    auto gated = [&](const std::vector<float>& x)
    {
        std::vector<double> levels(frames);
        for (int t = 0; t < frames; ++t)
        {
            const Spectrum f = frameOf(x, u, t);
            double e = 0.0;
            for (int k = 13; k <= 426; ++k)
                e += std::norm(f[k]);
            levels[t] = 10.0 * std::log10(e + 1e-20);
        }
        std::vector<double> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        // Unlike percentile95, this picks the lower rank without interpolating. That frame itself
        // passes the gate, so at least one frame is averaged.
        const double gate = sorted[static_cast<std::size_t>((frames - 1) * 0.95)] - 30.0;
        std::vector<double> p(bins, 0.0);
        int c = 0;
        for (int t = 0; t < frames; ++t)
        {
            if (!(levels[t] > gate))
                continue;
            const Spectrum f = frameOf(x, u, t);
            for (int k = 0; k < bins; ++k)
                p[k] += std::norm(f[k]);
            ++c;
        }
        for (auto& v : p)
            v = 10.0 * std::log10(v / std::max(c, 1) + 1e-20);
        return p;
    };
    const std::vector<double> d = gated(dry), r = gated(wet);
    std::vector<double> delta(bins), lambda(bins), h(bins), gains(bins);
    for (int k = 0; k < bins; ++k)
    {
        const double f = std::max(1.0, binHz * k);
        // The correction wanted, in dB: what dry has over wet, plus the target curve. It is
        // positive where wet needs raising.
        delta[k] = targetCurveGainDb(curve, f) + d[k] - r[k];
        lambda[k] = std::log2(f);
    }
    for (int k = 0; k < bins; ++k)
    {
        int a = k, b = k;
        // Averages the bins within a sixth of an octave on each side, so the span widens with
        // frequency: bin 100 takes in 90 to 112, while bins 0 to 8 have no neighbour close enough
        // and keep their own value.
        while (a > 0 && lambda[k] - lambda[a - 1] <= 1.0 / 6.0)
            --a;
        while (b < bins - 1 && lambda[b + 1] - lambda[k] <= 1.0 / 6.0)
            ++b;
        for (int j = a; j <= b; ++j)
            h[k] += delta[j];
        h[k] /= (b - a + 1);
    }
    double mean = 0.0;
    // The mean over 231 bins, about 305 to 3000 Hz, is taken off so that the stage changes the
    // balance of the spectrum and not its loudness.
    for (int k = 26; k <= 256; ++k)
        mean += h[k];
    mean /= 231.0;
    for (int k = 0; k < bins; ++k)
    {
        // The correction fades in from 40 to 60 Hz and out from 16000 to 19200 Hz. Outside, the
        // exponent is zero and the gain is 1; at bin 0 lambda is zero, well under the lower edge.
        const double low = std::clamp((lambda[k] - std::log2(40.0)) / std::log2(1.5), 0.0, 1.0);
        const double high = std::clamp((std::log2(19200.0) - lambda[k]) / std::log2(1.2), 0.0, 1.0);
        gains[k] = std::pow(10.0, low * high * std::clamp(h[k] - mean, -6.0, 6.0) / 20.0);
    }
    return overlapAdd(frames, u, wet.size(),
                      [&](int t)
                      {
                          Spectrum y = frameOf(wet, u, t);
                          for (int k = 0; k < bins; ++k)
                              y[k] *= gains[k];
                          for (int k = 1; k < size / 2; ++k)
                              y[size - k] = std::conj(y[k]);
                          fftInPlace(y, true);
                          return y;
                      });
}
} // namespace

// Runs three stages and their plain counterparts on the same takes. The plain versions have the
// parameters written in, so the arguments passed to the stages here must agree with them.
TEST(DirectEvaluation, StagesMatchThePlainEvaluationOnALongTake)
{
    // Unequal takes (a low hum only in dry, a slow level drift in wet) of lengths that are no
    // multiple of the hop: 40 s each, then a dry take that ends before the restored one and
    // one that runs past it; last, loud takes whose samples pass full scale, where the
    // tolerance is one float step.
    const struct
    {
        std::size_t dryLength, wetLength;
        float gain;
    } cases[] = {{40 * 48000 + 777, 40 * 48000 + 777, 1.0f},
                 {7 * 48000 + 100, 9 * 48000 + 5, 1.0f},
                 {9 * 48000 + 5, 7 * 48000 + 100, 1.0f},
                 {12 * 48000 + 321, 12 * 48000 + 321, 5.0f}};
    const TargetCurve tilt = {{200.0, -2.0}, {4000.0, 3.0}};
    for (const auto& c : cases)
    {
        std::vector<float> dry = test_signals::sum(test_signals::voice(c.dryLength, 48000.0, 11),
                                                   test_signals::tone(c.dryLength, 90.0, 0.1));
        std::vector<float> wet = test_signals::voice(c.wetLength, 48000.0, 12);
        // The factor swings between 0.1 and 0.9 about every 3.9 s, slow against the 0.4 s level
        // window, so the envelope stage has a drift it can follow.
        for (std::size_t i = 0; i < c.wetLength; ++i)
            wet[i] *= static_cast<float>(0.5 + 0.4 * std::sin(static_cast<double>(i) / 30000.0));
        for (auto& v : dry)
            v *= c.gain;
        for (auto& v : wet)
            v *= c.gain;

        const std::vector<float> level = directLevelEnvelope(dry, wet);
        const std::vector<float> low = directLowBand(dry, wet);
        const std::vector<float> spectrum = directLongTermSpectrum(dry, wet, tilt);
        const std::vector<float> fastLevel = matchLevelEnvelope(dry, wet, 1.0, 0.4, 6.0);
        const std::vector<float> fastLow = restoreLowBand(dry, wet, 130.0, 230.0, 18.0);
        const std::vector<float> fastSpectrum = matchLongTermSpectrum(dry, wet, 1.0, 6.0, tilt);
        ASSERT_EQ(fastLevel.size(), std::min(c.dryLength, c.wetLength));
        ASSERT_EQ(fastLow.size(), c.wetLength);
        ASSERT_EQ(fastSpectrum.size(), c.wetLength);
        EXPECT_TRUE(close_to_direct::matchesDirect(fastLevel, level)) << c.dryLength;
        EXPECT_TRUE(close_to_direct::matchesDirect(fastLow, low)) << c.dryLength;
        EXPECT_TRUE(close_to_direct::matchesDirect(fastSpectrum, spectrum)) << c.dryLength;
        // The stages act on these takes, so the comparison means something; loud takes do
        // pass full scale.
        EXPECT_GT(test_signals::maxAbsDifference(level, wet), 1e-3) << c.dryLength;
        EXPECT_GT(test_signals::maxAbsDifference(low, wet), 1e-3) << c.dryLength;
        EXPECT_GT(test_signals::maxAbsDifference(spectrum, wet), 1e-3) << c.dryLength;
        if (c.gain > 1.0f)
        {
            float peak = 0.0f;
            // The peak is taken from the plain outputs, which shows that the one-float-step
            // tolerance was really exercised.
            for (const auto* v : {&level, &low, &spectrum})
                for (const float x : *v)
                    peak = std::max(peak, std::abs(x));
            EXPECT_GT(peak, 1.0f);
        }
    }
}

// Checks the comparison itself, since a lenient one would let the other tests pass unnoticed. One
// step above 1.5 is accepted and two are refused. One step at 3.0 is about 2.4e-7, more than the
// 2e-7 refused at 0.5, so the limit has to grow with the value.
TEST(DirectEvaluation, ComparisonFailsOnNonFiniteValuesAndHoldsOneFloatStepAboveFullScale)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        std::vector<float> fast, direct;
        bool passes;
    } cases[] = {
        {{0.5f, 0.25f}, {0.5f, 0.25f}, true},
        {{std::nextafter(0.5f, 1.0f), -0.3f}, {0.5f, -0.3f}, true},
        {{0.5f + 2e-7f}, {0.5f}, false},
        {{nan}, {nan}, false},
        {{0.1f, nan}, {0.1f, 0.2f}, false},
        {{0.1f, 0.2f}, {0.1f, nan}, false},
        {{inf}, {inf}, false},
        {{std::nextafter(1.5f, 2.0f)}, {1.5f}, true},
        {{std::nextafter(std::nextafter(1.5f, 2.0f), 2.0f)}, {1.5f}, false},
        {{std::nextafter(-3.0f, -4.0f)}, {-3.0f}, true},
        {{0.5f}, {0.5f, 0.5f}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<bool>(close_to_direct::matchesDirect(c.fast, c.direct)), c.passes)
            << (c.fast.empty() ? 0.0f : c.fast[0]);
    // A NaN must come through as the maximum: the checks of the form EXPECT_GT(difference, limit)
    // then fail, because NaN is not greater than anything.
    EXPECT_TRUE(std::isnan(test_signals::maxAbsDifference({0.0f, nan}, {0.0f, 0.0f})));
}

namespace
{
// The model pass's dry blend, one frame and one bin at a time, with the phases taken through
// atan2, sin and cos as written.
std::vector<double> directBlendWithDry(const std::vector<double>& dry, const std::vector<double>& wet,
                                       double amount)
{
    // The length of dry governs: wet is read up to dry.size() without a check of its own, so it
    // must be at least as long, and anything beyond is ignored.
    const int n = 1024, hopSize = 256, bins = 513;
    std::vector<double> s(n);
    double sum = 0.0;
    for (int m = 0; m < n; ++m)
        sum += s[m] = std::sqrt(0.5 - 0.5 * std::cos(2.0 * pi * m / n));
    const long long length = static_cast<long long>(dry.size());
    const long long pad = (hopSize - length % hopSize) % hopSize;
    const int frames = static_cast<int>((length + pad) / hopSize + 1);
    auto analyse = [&](const std::vector<double>& v)
    {
        std::vector<Spectrum> rows(frames);
        for (int i = 0; i < frames; ++i)
        {
            Spectrum f(n);
            for (int m = 0; m < n; ++m)
            {
                const long long j = 1LL * i * hopSize - 512 + m;
                f[m] = j >= 0 && j < length ? v[j] * s[m] : 0.0;
            }
            fftInPlace(f, false);
            rows[i].assign(f.begin(), f.begin() + bins);
            // Dividing by the window sum puts magnitudes on the scale of the signal, so the small
            // constants below mean the same for any window. The sum is multiplied back in before
            // the inverse.
            for (auto& z : rows[i])
                z /= sum;
        }
        return rows;
    };
    const std::vector<Spectrum> d = analyse(dry), w = analyse(wet);
    auto db = [](std::complex<double> z) { return 20.0 * std::log10(std::abs(z) + 1e-9); };
    // Noise floor of each bin as the 10th percentile of its level over time, interpolated between
    // ranks: 158 frames give position 15.7, so seven tenths of the way from column[15] to
    // column[16].
    auto floors = [&](const std::vector<Spectrum>& x)
    {
        std::vector<double> f(bins);
        for (int k = 0; k < bins; ++k)
        {
            std::vector<double> column(frames);
            for (int i = 0; i < frames; ++i)
                column[i] = db(x[i][k]);
            std::sort(column.begin(), column.end());
            const double q = (frames - 1) * 0.1;
            const int e = static_cast<int>(q);
            f[k] = column[e];
            if (q - e > 0.0 && e + 1 < frames)
                f[k] += (column[e + 1] - column[e]) * (q - e);
        }
        return f;
    };
    const std::vector<double> floorD = floors(d), floorW = floors(w);
    std::vector<double> ola(length + pad + n, 0.0), norm(length + pad + n, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        Spectrum f(n);
        for (int k = 0; k < bins; ++k)
        {
            const std::complex<double> dz = d[i][k], wz = w[i][k];
            // Share of the dry phase. It grows from 0 to 1 as a bin rises from 12 to 18 dB above
            // its floor, and both takes must clear theirs: wet at 15 dB and dry at 18 dB give 0.5
            // * 1 = 0.5. Where either is near its floor, the wet phase is kept.
            const double h = std::clamp((db(wz) - floorW[k] - 12.0) / 6.0, 0.0, 1.0) *
                             std::clamp((db(dz) - floorD[k] - 12.0) / 6.0, 0.0, 1.0);
            // Magnitudes are blended in the log domain: with amount 0.85, a dry 0.01 and a wet 0.1
            // give about 0.071. The 1e-7 keeps the logarithm finite for an empty bin.
            const double magnitude = std::exp((1.0 - amount) * std::log(std::abs(dz) + 1e-7) +
                                              amount * std::log(std::abs(wz) + 1e-7));
            const double pd = std::atan2(dz.imag(), dz.real()), pw = std::atan2(wz.imag(), wz.real());
            // The phases are averaged as unit vectors, not as angles, because angles wrap: 179 and
            // -179 degrees should meet at 180, while their plain average would be 0.
            const double phase = std::atan2((1.0 - h) * std::sin(pw) + h * std::sin(pd),
                                            (1.0 - h) * std::cos(pw) + h * std::cos(pd));
            f[k] = std::polar(magnitude, phase) * sum;
        }
        for (int k = 513; k < n; ++k)
            f[k] = std::conj(f[n - k]);
        // In a real signal these two bins have no imaginary part, but polar leaves a rounding
        // remainder when the phase is pi.
        f[0] = f[0].real();
        f[512] = f[512].real();
        fftInPlace(f, true);
        for (int m = 0; m < n; ++m)
        {
            ola[1LL * i * hopSize + m] += s[m] * f[m].real();
            norm[1LL * i * hopSize + m] += s[m] * s[m];
        }
    }
    std::vector<double> out(length);
    for (long long j = 0; j < length; ++j)
        out[j] = ola[j + 512] / (norm[j + 512] > 1e-10 ? norm[j + 512] : 1.0);
    return out;
}
} // namespace

TEST(DirectEvaluation, DryBlendMatchesThePlainEvaluation)
{
    // A voice against a louder, differently breathing restored take (both pass full scale),
    // with a stretch of digital silence in both and a wet take that runs on past dry.
    const struct
    {
        std::size_t length;
        double gain;
    } cases[] = {{96000 + 77, 1.0}, {40000, 4.0}};
    for (const auto& c : cases)
    {
        const std::vector<float> voice = test_signals::voice(c.length, 48000.0, 5);
        const std::vector<float> breath = test_signals::noise(c.length + 3000, 0.02, 6);
        std::vector<double> dry(c.length), wet(c.length + 3000);
        for (std::size_t i = 0; i < wet.size(); ++i)
        {
            // 6000 zero samples contain 19 all-zero frames. In the 40000-sample case that exceeds
            // the 10th percentile position of 15.7, so the floors sit at -180 dB; in the longer
            // case the position is 37.6 and they come from the signal. Both ways of setting the
            // floor are thus covered.
            const bool silent = i >= c.length / 3 && i < c.length / 3 + 6000;
            if (i < c.length)
                dry[i] = silent ? 0.0 : c.gain * voice[i];
            wet[i] = silent ? 0.0 : c.gain * (1.3 * (i < c.length ? voice[i] : 0.0f) + breath[i]);
        }
        const std::vector<double> fast = blendWithDry(dry, wet, 0.85);
        const std::vector<double> direct = directBlendWithDry(dry, wet, 0.85);
        EXPECT_TRUE(close_to_direct::matchesDirect(fast, direct)) << c.length;
        // Guards against an empty comparison: the blend must differ from dry by more than 1e-2
        // somewhere.
        EXPECT_GT(close_to_direct::maxAbsDifference(direct, dry), 1e-2) << c.length;
    }
}
