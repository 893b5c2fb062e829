/*
 * Checks the library's microphone model against a slow evaluation written out term by term, and
 * then by properties that need no reference. The slow path filters at 48 kHz, raises the rate four
 * times for the preamp table and the transformer, and comes back down with the delay removed. It
 * borrows the oversampling kernel and the preamp table from the library, so an error in those
 * would appear on both sides; the kernel therefore has tests of its own. processMicModel works at
 * the level it is given, while applyMicModel first brings the take to -18 LUFS and undoes that
 * gain afterwards.
 */
#include "renders/finish_analysis.h"
#include "renders/mic_model.h"
#include "renders/mic_model_settings.h"
#include "renders/preamp_model.h"

#include "finish_test_signals.h"
#include "tests/dsp/reference/close_to_direct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{
// The model written out term by term, with hyperbolic functions and bounds tests: the library's
// faster evaluation must stay within 1e-7 of it on every sample.
namespace direct
{
// Gives the time slopes of h and m for the input u. The slope chi = dm/dh is found first; dh +
// scale * dm = a then solves to dh = a / (1 + scale * chi), so no iteration is needed.
void derivative(const MicModelSettings& s, double u, double h, double m, double wc, double& dh, double& dm)
{
    const double alpha = s.coreAlpha, c = s.coreReversibility, k = s.corePinning, scale = s.coreScale;
    const double a = u - wc * h;
    const double dir = a >= 0.0 ? 1.0 : -1.0;
    const double he = h + alpha * m;
    double L, dL;
    // Near zero, coth(he) and 1/he are huge and almost equal, and their difference loses its
    // digits (at zero it is undefined). The first series term he / 3 is off by about he^3 / 45,
    // less than 3e-11 in this range.
    if (std::abs(he) < 0.001)
    {
        L = he / 3.0;
        dL = 1.0 / 3.0;
    }
    else
    {
        const double coth = 1.0 / std::tanh(he);
        L = coth - 1.0 / he;
        dL = 1.0 / (he * he) - coth * coth + 1.0;
    }
    double irr = 0.0;
    // The irreversible part counts only while the field drives m towards L; otherwise just the
    // reversible part c * dL remains. The floor of 1e-6 keeps the divisor positive.
    if (dir * (L - m) > 0.0)
        irr = (1.0 - c) * std::abs(L - m) / std::max(1e-6, (1.0 - c) * k - alpha * std::abs(L - m));
    // chi is held at zero or above, so the divisor 1 + scale * chi below cannot fall under 1 for a
    // non-negative scale.
    const double chi = std::max(0.0, (c * dL + irr) / std::max(1e-6, 1.0 - c * alpha * dL));
    dh = a / (1.0 + scale * chi);
    dm = dh * chi;
}

// chi0 is the slope that derivative gives at rest, where dL is 1/3 and the irreversible part is 0.
// Since dh is divided by 1 + scale * chi, multiplying by the same factor here puts the
// small-signal corner at couplingCornerHz.
double couplingCorner(const MicModelSettings& s)
{
    const double c = s.coreReversibility;
    const double chi0 = (c / 3.0) / (1.0 - s.coreAlpha * c / 3.0);
    return 2.0 * M_PI * s.couplingCornerHz * (1.0 + s.coreScale * chi0);
}

std::vector<double> process(const std::vector<double>& x, const MicModelSettings& s)
{
    std::vector<double> y(x);
    for (int r = 0; r < s.sectionCount; ++r)
    {
        const double* c = s.sections[r];
        // Each section runs over the whole signal before the next and starts from zero state.
        double s1 = 0.0, s2 = 0.0;
        for (double& v : y)
        {
            const double in = v, out = c[0] * in + s1;
            // s1 takes the old s2, so it has to be updated before s2 is overwritten.
            s1 = c[1] * in - c[3] * out + s2;
            s2 = c[2] * in - c[4] * out;
            v = out;
        }
    }
    // The same threshold as the library's: at the reference distance the shelf is left out
    // entirely, not run with unit gain.
    if (std::abs(s.distanceM - s.referenceDistanceM) > 1e-6)
    {
        // The gain at 0 Hz is wz / wp, the reference distance over the clamped one: 0.15 m over
        // 0.3 m gives 0.5, or -6.02 dB.
        const double wz = s.shelfFactor * 343.0 / std::clamp(s.distanceM, 0.01, 2.0);
        const double wp = s.shelfFactor * 343.0 / s.referenceDistanceM;
        // Twice the sample rate, the constant of the bilinear transform at 48 kHz.
        const double K = 96000.0;
        double pin = 0.0, pout = 0.0;
        for (double& v : y)
        {
            const double out = ((wz + K) * v + (wz - K) * pin - (wp - K) * pout) / (wp + K);
            pin = v;
            pout = out;
            v = out;
        }
    }
    // With both nonlinear stages off the signal skips the oversampling filters, so settings
    // without sections or shelf return the input bit for bit.
    if (s.preampDrive <= 0.0 && !s.transformerEnabled)
        return y;

    const std::vector<double>& kernel = oversamplingKernel();
    const long n = static_cast<long>(y.size());
    std::vector<double> up(static_cast<std::size_t>(4 * n));
    for (long i = 0; i < 4 * n; ++i)
    {
        double sum = 0.0;
        // Only every fourth high-rate position holds an input sample, so k starts at i % 4 to land
        // on those. For i = 6, k = 2 reads y[1], k = 6 reads y[0], and k = 10 falls before the
        // start and is skipped.
        for (long k = i % 4; k <= 128; k += 4)
            if (i - k >= 0 && (i - k) / 4 < n)
                sum += kernel[static_cast<std::size_t>(k)] * y[static_cast<std::size_t>((i - k) / 4)];
        // The factor 4 makes up for the three zeros between input samples.
        up[static_cast<std::size_t>(i)] = 4.0 * sum;
    }

    if (s.preampDrive > 0.0)
    {
        const PreampTable table = buildPreampTable(s, s.inputRangeVolts);
        const std::vector<double>& T = table.values;
        for (double& v : up)
        {
            // Maps -inputRangeVolts to +inputRangeVolts onto table positions 0 to 4096 and holds
            // anything beyond at the ends. With a range of 3 V, 0 V lands on 2048 and 1.5 V on
            // 3072.
            const double pos =
                std::clamp((s.preampDrive * v / s.inputRangeVolts + 1.0) * 0.5 * 4096.0, 0.0, 4096.0);
            // Capped at 4095 so that T[i + 1] exists; at position 4096 the weight becomes 1 and
            // the result is the last entry.
            const std::size_t i = std::min(static_cast<std::size_t>(std::floor(pos)), std::size_t{4095});
            // Dividing by the drive takes its gain out again, leaving the curve's shape and its
            // own gain.
            v = (T[i] + (T[i + 1] - T[i]) * (pos - static_cast<double>(i))) / s.preampDrive;
        }
    }

    if (s.transformerEnabled)
    {
        const double wc = couplingCorner(s), D = s.transformerDrive;
        const double dt = 1.0 / 192000.0;
        double h = 0.0, m = 0.0, p = 0.0;
        for (double& v : up)
        {
            // The Runge-Kutta step needs the input at its start, middle and end; the middle is
            // taken as the average of two neighbouring samples.
            const double u0 = D * p, u1 = D * v, uh = (u0 + u1) * 0.5;
            double k1h, k1m, k2h, k2m, k3h, k3m, k4h, k4m;
            derivative(s, u0, h, m, wc, k1h, k1m);
            derivative(s, uh, h + k1h * dt / 2, m + k1m * dt / 2, wc, k2h, k2m);
            derivative(s, uh, h + k2h * dt / 2, m + k2m * dt / 2, wc, k3h, k3m);
            derivative(s, u1, h + k3h * dt, m + k3m * dt, wc, k4h, k4m);
            h = h + (k1h + 2 * k2h + 2 * k3h + k4h) * dt / 6;
            // m is clamped after the full step only; the intermediate stages may go past 1.
            m = std::clamp(m + (k1m + 2 * k2m + 2 * k3m + k4m) * dt / 6, -1.0, 1.0);
            // p must take the input before the next line replaces v with the output, since the
            // next step starts from that input.
            p = v;
            v = v - wc * h / D;
        }
    }

    std::vector<double> out(static_cast<std::size_t>(n));
    for (long l = 0; l < n; ++l)
    {
        double sum = 0.0;
        for (long j = 0; j <= 128; ++j)
        {
            // The up and down filters each delay by 64 high-rate samples. Reading 128 ahead
            // cancels both, which is 32 input samples; positions past the end count as zero.
            const long idx = 4 * l + 128 - j;
            if (idx >= 0 && idx < 4 * n)
                sum += kernel[static_cast<std::size_t>(j)] * up[static_cast<std::size_t>(idx)];
        }
        out[static_cast<std::size_t>(l)] = sum;
    }
    return out;
}
} // namespace direct

// A sung-like line: gliding harmonics under a syllable envelope, with a breath of noise.
std::vector<double> voiceLike(std::size_t n, double level)
{
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<double> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        // The phase is summed step by step because the pitch glides between 140 and 260 Hz;
        // computing it from t times the current pitch would bend the glide.
        phase += 2.0 * M_PI * (200.0 + 60.0 * std::sin(2.0 * M_PI * 0.7 * t)) / 48000.0;
        double v = 0.0;
        for (int k = 1; k <= 10; ++k)
            v += std::sin(k * phase) / k;
        const double envelope = std::pow(std::sin(M_PI * 1.5 * t), 2.0);
        x[i] = level * (envelope * v + noise(rng));
    }
    return x;
}

// The level difference in dB becomes one factor for all samples: a take at -24 LUFS is raised by 6
// dB, about 2 times.
std::vector<double> atMinus18Lufs(const std::vector<double>& x)
{
    const double g = std::pow(10.0, (-18.0 - measureIntegratedLoudness(x)) / 20.0);
    std::vector<double> y(x);
    for (double& v : y)
        v *= g;
    return y;
}

// Relies on the default record having no filter sections; with the distance at the reference and
// both stages off, nothing is left to change the signal.
MicModelSettings linearOnly()
{
    MicModelSettings s;
    s.preampDrive = 0.0;
    s.transformerEnabled = false;
    s.distanceM = s.referenceDistanceM;
    return s;
}

// Feeds a constant 1 and reads the last sample, by which time the shelf has settled, so the output
// itself is the gain.
double steadyDcGainDb(const MicModelSettings& s)
{
    const std::vector<double> y = processMicModel(std::vector<double>(20000, 1.0), s);
    return 20.0 * std::log10(y.back());
}
} // namespace

TEST(MicModel, OversamplingKernel)
{
    const std::vector<double>& k = oversamplingKernel();
    ASSERT_EQ(k.size(), 129u);
    // The centre tap is 1/4, the cutoff of a filter that passes a quarter of the band.
    EXPECT_DOUBLE_EQ(k[64], 0.25);
    double sum = 0.0;
    for (std::size_t j = 0; j < k.size(); ++j)
    {
        // Symmetry makes the delay the same at every frequency, which is what lets a fixed offset
        // remove it.
        EXPECT_DOUBLE_EQ(k[j], k[128 - j]);
        sum += k[j];
    }
    EXPECT_NEAR(sum, 0.99998, 1e-5);
    // Every fourth tap from the centre is a zero of the sinc.
    EXPECT_NEAR(k[60], 0.0, 1e-17);
    EXPECT_NEAR(k[0], 0.0, 1e-17);
}

TEST(MicModel, CoreDerivativeMatchesTheDirectFormula)
{
    const MicModelSettings s = makeMicModelSettings(0, 0.0, 0.15);
    TransformerCore core;
    core.coreScale = s.coreScale;
    core.coreAlpha = s.coreAlpha;
    core.coreReversibility = s.coreReversibility;
    core.corePinning = s.corePinning;
    core.couplingCornerHz = s.couplingCornerHz;
    core.transformerDrive = s.transformerDrive;
    const double wc = direct::couplingCorner(s);
    EXPECT_NEAR(wc, 7974.354, 1e-3);

    // Fields on both sides of the series and exponential ranges, magnetisations across the loop.
    for (double h :
         {-30.0, -2.0, -0.3, -0.1, -0.05, -0.0012, -0.0004, 0.0, 0.0007, 0.002, 0.099, 0.101, 0.6, 4.0, 25.0})
        for (double m : {-1.0, -0.4, -0.01, 0.0, 0.003, 0.2, 0.9, 1.0})
            for (double u : {-5000.0, -3.0, 0.0, 2.0, 800.0})
            {
                double dh, dm, rh, rm;
                core.derivative(u, h, m, wc, dh, dm);
                direct::derivative(s, u, h, m, wc, rh, rm);
                // The error is measured against |u - wc * h|, the driving term of both slopes. The
                // tiny addend keeps the tolerance above zero when that term vanishes, as at h = 0
                // and u = 0.
                const double scale = std::abs(u - wc * h) + 1e-300;
                EXPECT_NEAR(dh, rh, 1e-11 * scale) << "h " << h << " m " << m << " u " << u;
                EXPECT_NEAR(dm, rm, 1e-11 * scale) << "h " << h << " m " << m << " u " << u;
            }
}

TEST(MicModel, FastEvaluationStaysWithinTolerancePerSample)
{
    // Brought to the loudness applyMicModel works at, so the tolerance is judged at the drive the
    // stages really see.
    const std::vector<double> x = atMinus18Lufs(voiceLike(4 * 48000, 1.0));
    struct Case
    {
        int type;
        double gainDb, distance;
    };
    // The cases cover all three types, high gain, the reference distance (0.15) where the shelf
    // drops out, and 3.0, which is past the shelf's 2 m limit.
    for (const Case c :
         {Case{0, 0.0, 0.3}, Case{1, 0.0, 0.2}, Case{2, 0.0, 3.0}, Case{0, 18.0, 0.15}, Case{2, 24.0, 0.5}})
    {
        const MicModelSettings s = makeMicModelSettings(c.type, c.gainDb, c.distance);
        const std::vector<double> fast = processMicModel(x, s);
        const std::vector<double> reference = direct::process(x, s);
        ASSERT_EQ(fast.size(), x.size());
        EXPECT_TRUE(close_to_direct::matchesDirect(fast, reference))
            << "type " << c.type << " gain " << c.gainDb;
    }
}

TEST(MicModel, EveryLengthMatchesTheDirectFormula)
{
    // Lengths around the streaming blocks (1024 input samples, read 32 ahead) and tiny ones.
    const MicModelSettings s = makeMicModelSettings(2, 12.0, 0.25);
    // The lengths around 992 and 2016 are one and two blocks less the 32 samples of read-ahead,
    // where the last block changes.
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 991u, 992u, 993u, 1024u, 2015u, 2016u, 2017u, 4096u, 5000u})
    {
        const std::vector<double> x = voiceLike(n, 0.3);
        const std::vector<double> fast = processMicModel(x, s);
        const std::vector<double> reference = direct::process(x, s);
        ASSERT_EQ(fast.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_NEAR(fast[i], reference[i], 1e-9) << "length " << n << " at " << i;
    }
}

TEST(MicModel, ShortTakesPassUnchanged)
{
    const MicModelSettings s = makeMicModelSettings(0, 0.0, 0.3);
    std::vector<float> x(4095);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.2 * std::sin(0.05 * static_cast<double>(i)));
    EXPECT_EQ(applyMicModel(x, s), x);
    EXPECT_TRUE(applyMicModel({}, s).empty());

    // One more sample reaches the 4096 at which processing starts.
    x.push_back(0.1f);
    const std::vector<float> y = applyMicModel(x, s);
    ASSERT_EQ(y.size(), 4096u);
    EXPECT_NE(y, x);
}

TEST(MicModel, SilenceStaysSilent)
{
    for (int type = 0; type <= 2; ++type)
        for (std::size_t n : {5000u, 30000u})
        {
            const std::vector<float> y =
                applyMicModel(std::vector<float>(n, 0.0f), makeMicModelSettings(type, 0.0, 0.4));
            ASSERT_EQ(y.size(), n);
            for (float v : y)
                ASSERT_LE(std::abs(v), 1e-12f) << "type " << type;
        }
}

TEST(MicModel, LinearIdentitySettingsReturnTheInput)
{
    std::vector<float> x(20000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)) +
                                  0.1 * std::sin(0.37 * static_cast<double>(i)));
    const std::vector<float> y = applyMicModel(x, linearOnly());
    ASSERT_EQ(y.size(), x.size());
    // Equality holds only up to float rounding, because applyMicModel still scales the take to its
    // working loudness and back.
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(y[i], x[i], 1e-6f * std::abs(x[i]) + 1e-12f) << "at " << i;
}

TEST(MicModel, OversamplingAddsNoDelay)
{
    MicModelSettings transformerOnly = linearOnly();
    transformerOnly.transformerEnabled = true;
    transformerOnly.transformerDrive = 8956.005710014195;
    transformerOnly.couplingCornerHz = 6.0;
    MicModelSettings preampOnly = linearOnly();
    preampOnly.preampDrive = 0.3782667530647261;
    preampOnly.inputRangeVolts = 3.0;

    for (const MicModelSettings* s : {&transformerOnly, &preampOnly})
    {
        const std::size_t n = 40001, middle = n / 2;
        std::vector<double> x(n, 0.0);
        // A lone small impulse far from both ends: a delay left in either stage would move the
        // peak off this index.
        x[middle] = 1e-3;
        const std::vector<double> y = processMicModel(x, *s);
        ASSERT_EQ(y.size(), n);
        std::size_t peak = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (std::abs(y[i]) > std::abs(y[peak]))
                peak = i;
        EXPECT_EQ(peak, middle);
        EXPECT_NEAR(y[middle], 1e-3, 1e-4);
    }
}

TEST(MicModel, DistanceShelf)
{
    MicModelSettings s = linearOnly();
    s.distanceM = 0.3;
    EXPECT_NEAR(steadyDcGainDb(s), -6.02, 0.01);
    s.distanceM = 0.1525;
    // 0.15 over 0.1525 is 0.984, or -0.14 dB, so even a small offset past the threshold takes
    // effect. The 3 m below is clamped to 2 m, and 0.15 over 2 gives -22.5 dB.
    EXPECT_NEAR(steadyDcGainDb(s), -0.14, 0.01);
    s.distanceM = 3.0;
    EXPECT_NEAR(steadyDcGainDb(s), -22.5, 0.02);

    // Beyond 2 m the shelf no longer changes.
    const std::vector<double> x = voiceLike(30000, 0.1);
    MicModelSettings far = s, farther = s;
    far.distanceM = 2.0;
    farther.distanceM = 3.0;
    EXPECT_EQ(processMicModel(x, far), processMicModel(x, farther));

    // High frequencies pass at unit gain.
    std::vector<double> nyquist(20000);
    for (std::size_t i = 0; i < nyquist.size(); ++i)
        nyquist[i] = (i % 2 == 0) ? 1.0 : -1.0;
    // The alternating signal is 24 kHz, where the shelf's terms in wz and wp cancel and leave 2K /
    // 2K = 1.
    const std::vector<double> y = processMicModel(nyquist, far);
    EXPECT_NEAR(std::abs(y.back()), 1.0, 1e-3);

    // A difference of 1e-6 or less leaves the shelf out.
    MicModelSettings near = linearOnly();
    near.distanceM = near.referenceDistanceM + 0.9e-6;
    EXPECT_EQ(processMicModel(x, near), x);
}

TEST(MicModel, VeryLoudInputStaysFinite)
{
    std::vector<float> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(2.0 * M_PI * 80.0 * static_cast<double>(i) / 48000.0));
    for (int type = 0; type <= 2; ++type)
    {
        // 40 dB multiplies both drives by 100, pushing the preamp towards the ends of its table
        // and the core towards saturation.
        const std::vector<float> y = applyMicModel(x, makeMicModelSettings(type, 40.0, 0.15));
        ASSERT_EQ(y.size(), x.size());
        for (float v : y)
            ASSERT_TRUE(std::isfinite(v)) << "type " << type;
    }
}

using finish_test_signals::steadySineLufs;

TEST(MicModel, WorksAtMinus18LufsAndReturnsAtTheInputLevel)
{
    // A steady 997 Hz tone whose loudness follows from the K-weighting alone: the model must
    // see it scaled to -18 LUFS, and the result must come back divided by that gain.
    const std::size_t n = 3 * 48000;
    struct Case
    {
        int type;
        double gainDb;
        double peak;
    };
    for (const Case c : {Case{2, 24.0, 0.5}, Case{0, 18.0, 0.02}, Case{1, 12.0, 0.9}})
    {
        const MicModelSettings s = makeMicModelSettings(c.type, c.gainDb, 0.5);
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i)
            x[i] =
                static_cast<float>(c.peak * std::sin(2.0 * M_PI * 997.0 * static_cast<double>(i) / 48000.0));
        // This gain comes from the filter formula, not the library's meter, so a metering error
        // cannot cancel out. A peak of 0.5 at 997 Hz reads about -9.03 LUFS, giving a gain near
        // 0.356.
        const double g = std::pow(10.0, (-18.0 - steadySineLufs(997.0, c.peak)) / 20.0);
        std::vector<double> scaled(x.begin(), x.end());
        for (double& v : scaled)
            v *= g;
        const std::vector<double> expected = processMicModel(scaled, s);
        const std::vector<float> y = applyMicModel(x, s);
        ASSERT_EQ(y.size(), n);
        for (std::size_t i = 0; i < n; i += 7)
            ASSERT_NEAR(y[i], expected[i] / g, 2e-4 * c.peak) << "type " << c.type << " at " << i;
    }
}

TEST(MicModel, OutputScalesWithTheInput)
{
    // Worked at a fixed loudness, the model gives a * f(x) for a * x, whatever a is.
    const std::vector<double> voice = voiceLike(2 * 48000, 1.0);
    const MicModelSettings s = makeMicModelSettings(2, 24.0, 0.3);
    std::vector<float> x(voice.begin(), voice.end());
    for (float& v : x)
        v *= 0.05f;
    const std::vector<float> y = applyMicModel(x, s);
    double peak = 0.0;
    for (float v : y)
        peak = std::max(peak, static_cast<double>(std::abs(v)));
    ASSERT_GT(peak, 0.0);
    // Powers of two scale floats without rounding, so differences come from the processing alone.
    for (float a : {0.125f, 4.0f, 16.0f})
    {
        std::vector<float> ax(x);
        for (float& v : ax)
            v *= a;
        const std::vector<float> ay = applyMicModel(ax, s);
        ASSERT_EQ(ay.size(), y.size());
        for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(ay[i], a * y[i], 1e-5 * a * peak) << "a " << a << " at " << i;
    }
}

TEST(MicModel, KernelIsTheKaiserWindowedSinc)
{
    // Taps from the formula with the standard library's Bessel function, not the series.
    const std::vector<double>& k = oversamplingKernel();
    ASSERT_EQ(k.size(), 129u);
    for (int j = 0; j <= 128; ++j)
    {
        const double t = j - 64.0;
        // At the centre the quotient would be 0 / 0; its limit is 1/4.
        const double sinc = t == 0.0 ? 0.25 : std::sin(M_PI * t / 4.0) / (M_PI * t);
        // The window is 1 at the centre and 1 / I0(8) at the outer taps, where it is small but not
        // zero.
        const double w =
            std::cyl_bessel_i(0.0, 8.0 * std::sqrt(std::max(0.0, 1.0 - (t / 64.0) * (t / 64.0)))) /
            std::cyl_bessel_i(0.0, 8.0);
        EXPECT_NEAR(k[static_cast<std::size_t>(j)], sinc * w, 1e-13) << "tap " << j;
    }
}
