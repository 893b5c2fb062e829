/*
 * Holds the spectral dynamics stage, and the transient detail built on it, to a slow reference,
 * worked-out values and exact equality. Synthetic dry and wet takes go through run, which calls
 * the library, and through plainSpectralDynamics, which computes the same result directly;
 * expectClose then compares them sample by sample. The reference can also hand back its dB gains,
 * so a test can show that its fixture moves the take. Transient detail is checked by cutting takes
 * into chunks, passing them through run and rebuilding the cross-fade. The last two tests change
 * the thread count and the vector switch, which outlast a call, and so set them again afterwards.
 */
#include "restorer/spectral_dynamics.h"
#include "restorer/transient_detail.h"

#include "dsp/fft.h"
#include "dsp/fft_vector_unit.h"
#include "dsp/parallel_for.h"
#include "restorer/ambience.h"
#include "restorer/long_term_spectrum.h"
#include "restorer/low_band.h"

#include "test_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

// Filled by position, so the order of the members matters: swapping two doubles would still
// compile. An octaveWidth of 0 selects smoothing over three neighbouring bins instead of a band
// proportional to frequency.
struct Settings
{
    double amount, windowSeconds, limitDb, lowHz, highHz, marginDb;
    int size, hop;
    double octaveWidth;
};
// At 48 kHz the window becomes a whole number of frames: 0.25 * 48000 / 128 = 93.75, cut to 93,
// here and 0.08 * 48000 / 32 = 120 for stage6. In both, the hop is an eighth of the size.
constexpr Settings stage5{1.0, 0.25, 8.0, 150.0, 16000.0, 12.0, 1024, 128, 0.0};
constexpr Settings stage6{1.0, 0.08, 9.0, 1500.0, 16000.0, 12.0, 256, 32, 0.5};

std::vector<float> run(const std::vector<float>& dry, const std::vector<float>& wet, const Settings& s)
{
    return matchSpectralDynamics(dry, wet, s.amount, s.windowSeconds, s.limitDb, s.lowHz, s.highHz,
                                 s.marginDb, s.size, s.hop, s.octaveWidth);
}

// The stage evaluated plainly: every frame's levels of the whole take held at once, one
// transform per frame, one thread. gainsOut receives the applied dB gains frame by frame.
std::vector<float> plainSpectralDynamics(const std::vector<float>& dry, const std::vector<float>& wet,
                                         const Settings& s,
                                         std::vector<std::vector<double>>* gainsOut = nullptr)
{
    const int n = s.size, b = n / 2 + 1;
    // Only the length both takes share is processed; a longer dry take is cut, and a longer wet
    // take keeps its tail.
    const int u = static_cast<int>(std::min(dry.size(), wet.size()));
    if (u < n || s.amount <= 0)
        return wet;
    // Rounds up to a whole number of hops; the outer remainder keeps an exact multiple from
    // gaining a further hop. With u = 48777 and hop 128 the remainder is 9, so 119 is added,
    // giving 48896 and 383 frames.
    const int padded = u + (s.hop - u % s.hop) % s.hop;
    const int frames = padded / s.hop + 1;
    const int c = static_cast<int>(s.windowSeconds * 48000 / s.hop);
    // An average over fewer than three frames is not allowed: 0.005 s at hop 128 gives 1.875, cut
    // to 1 and raised to 3.
    const int k = c > 3 ? c : 3;
    // The window includes the current frame. An odd k is symmetric (93 gives 46 and 46), while an
    // even one leans towards the past (120 gives 60 and 59).
    const int before = k / 2, after = k - before - 1;
    std::vector<double> w(n);
    double sum = 0;
    for (int i = 0; i < n; ++i)
    {
        // The square root of a periodic Hann window, applied once before the forward transform and
        // once after the inverse, so that the two together weight each sample by a plain Hann
        // window.
        w[i] = std::sqrt(0.5 - 0.5 * std::cos(2 * pi * i / n));
        sum += w[i];
    }
    auto hz = [&](int i) { return i * 48000.0 / n; };
    // Half-open bin ranges [lo, hi) to average over, filled and read only when octaveWidth is
    // above 0.
    std::vector<int> lo(b), hi(b);
    if (s.octaveWidth > 0)
        for (int i = 0; i < b; ++i)
        {
            int l = b, h = b;
            // Scanning downwards leaves l and h at the lowest bin that reaches each band edge, or
            // at b if none does. With 256 points and half an octave, bin 8 (1500 Hz) has edges
            // near 1261 and 1784 Hz and gets [7, 10).
            for (int j = b - 1; j >= 0; --j)
            {
                if (hz(j) >= hz(i) * std::pow(2.0, -s.octaveWidth / 2))
                    l = j;
                if (hz(j) >= hz(i) * std::pow(2.0, s.octaveWidth / 2))
                    h = j;
            }
            lo[i] = l;
            // Keeps at least one bin in the range. Bin 0 has both edges at 0 Hz, so without this
            // its range would be empty and the mean would divide by zero.
            hi[i] = std::max(h, l + 1);
        }
    auto spectrum = [&](const std::vector<float>& x, int t)
    {
        std::vector<std::complex<double>> f(n);
        for (int i = 0; i < n; ++i)
        {
            // Frame t is centred on sample t * hop, so the first frame starts n / 2 samples before
            // the take. Positions outside the shared length read as zero.
            const int p = t * s.hop - n / 2 + i;
            f[i] = (p >= 0 && p < u) ? static_cast<double>(x[p]) * w[i] : 0.0;
        }
        fftInPlace(f, false);
        return f;
    };
    std::vector<std::vector<double>> dl(frames), rl(frames), rp(frames);
    // Returns the smoothed levels in dB and leaves the unsmoothed power in the last argument. The
    // gates and gains work from the levels; the power is needed later to weigh the gains, and only
    // for the wet take.
    auto levels = [&](const std::vector<float>& x, int t, std::vector<double>& power)
    {
        const auto f = spectrum(x, t);
        power.assign(b, 0.0);
        // Dividing by the squared window sum makes levels independent of the transform size: a
        // sine of amplitude 1 centred on a bin has power 1/4 there, about -6 dB.
        for (int i = 0; i < b; ++i)
            power[i] = std::norm(f[i]) / (sum * sum);
        std::vector<double> out(b);
        for (int i = 0; i < b; ++i)
        {
            double mean;
            if (s.octaveWidth > 0)
            {
                double band = 0;
                for (int j = lo[i]; j < hi[i]; ++j)
                    band += power[j];
                mean = band / (hi[i] - lo[i]);
            }
            else
                mean = (power[std::max(i - 1, 0)] + power[i] + power[std::min(i + 1, b - 1)]) / 3;
            // The small constant keeps the logarithm finite; digital silence reads about -180 dB.
            out[i] = 10 * std::log10(mean + 1e-18);
        }
        return out;
    };
    std::vector<double> unused;
    for (int t = 0; t < frames; ++t)
    {
        dl[t] = levels(dry, t, unused);
        rl[t] = levels(wet, t, rp[t]);
    }
    // Finds a bin's noise floor with a histogram of 0.25 dB cells from -200 to 100 dB, levels
    // beyond that going to the end cells. The answer is the centre of a cell, not an actual level:
    // -60 dB falls in cell 560 and reads back as -59.875.
    auto tenthPercentile = [&](const std::vector<std::vector<double>>& l, int bin)
    {
        std::vector<int> cells(1200, 0);
        for (int t = 0; t < frames; ++t)
            ++cells[std::clamp(static_cast<int>((l[t][bin] + 200) * 4), 0, 1199)];
        int running = 0;
        // With 383 frames the threshold is 1 + 38.2 = 39.2, so the cell holding the 40th lowest
        // level is chosen. The count reaches frames by the last cell, which is enough for any
        // number of frames, so the loop always returns.
        for (int cell = 0; cell < 1200; ++cell)
            if ((running += cells[cell]) >= 1 + 0.1 * (frames - 1))
                return (cell + 0.5) * 0.25 - 200;
        return 0.0;
    };
    std::vector<double> dryFloor(b), wetFloor(b), weight(b), offset(b, 0.0);
    for (int i = 0; i < b; ++i)
    {
        dryFloor[i] = tenthPercentile(dl, i);
        wetFloor[i] = tenthPercentile(rl, i);
        weight[i] = std::clamp((hz(i) - 0.7 * s.lowHz) / (0.3 * s.lowHz), 0.0, 1.0) *
                    std::clamp((1.2 * s.highHz - hz(i)) / (0.2 * s.highHz), 0.0, 1.0);
    }
    // Computes one frame's gains from the levels, floors and weights, and from whatever offset
    // holds at the time of the call. It is captured by reference, so the same lambda serves both
    // passes.
    auto gains = [&](int t)
    {
        std::vector<double> g(b);
        for (int i = 0; i < b; ++i)
        {
            double acc = 0;
            for (int j = t - before; j <= t + after; ++j)
            {
                // Frames past either end repeat the first or last one, so the divisor stays k
                // throughout.
                const int f = std::clamp(j, 0, frames - 1);
                acc += rl[f][i] - dl[f][i];
            }
            const double d = dl[t][i], r = rl[t][i];
            // A bin is worked on only where both takes stand clear of their own floors. With a 12
            // dB margin, each factor is 0 at 12 dB above the floor, 0.5 at 15 and 1 from 18, which
            // keeps pauses and breath from being pumped.
            const double h = std::clamp((d - dryFloor[i] - s.marginDb) / 6, 0.0, 1.0) *
                             std::clamp((r - wetFloor[i] - s.marginDb) / 6, 0.0, 1.0) * weight[i];
            // Compares each take with its own local average, so a steady level difference cancels.
            // If wet averages 2 dB below dry (acc / k = -2) and now stands at -26 against -20, the
            // gain is -2 + 6 = 4 dB before amount and limit.
            const double e = s.amount * (acc / k + d - r);
            // The offset comes off after the limit and is scaled by the same gate, so a closed
            // gate means exactly no change, while an open one can go past limitDb by the offset.
            g[i] = h * std::clamp(e, -s.limitDb, s.limitDb) - h * offset[i];
        }
        return g;
    };
    // First pass, run while offset is still zero: sums each bin's wet power with and without the
    // gains.
    std::vector<double> s1(b, 0.0), s2(b, 0.0);
    for (int t = 0; t < frames; ++t)
    {
        const auto g = gains(t);
        for (int i = 0; i < b; ++i)
        {
            s1[i] += std::pow(10.0, g[i] / 10) * rp[t][i];
            s2[i] += rp[t][i];
        }
    }
    // The dB change the gains would make to the bin's total power; if they doubled it, this would
    // be about 3 dB. Subtracting it in the second pass keeps the stage from shifting the long-term
    // balance. The equal tiny terms give a silent bin 0 dB.
    for (int i = 0; i < b; ++i)
        offset[i] = 10 * std::log10((1e-30 + s1[i]) / (1e-30 + s2[i]));
    // Must follow the offset loop. All frames are held because the synthesis below reads the next
    // frame's gains too.
    std::vector<std::vector<double>> g(frames);
    for (int t = 0; t < frames; ++t)
        g[t] = gains(t);
    // Index j stands for sample j - n / 2. The last frame starts at padded, hence the extra n.
    std::vector<double> out(padded + n, 0.0), wsum(padded + n, 0.0);
    for (int t = 0; t < frames; ++t)
    {
        // At the ends the missing neighbour is replaced by the frame itself, so the divisor can
        // stay 3.
        const auto& prev = g[std::max(t - 1, 0)];
        const auto& next = g[std::min(t + 1, frames - 1)];
        auto f = spectrum(wet, t);
        std::vector<double> applied(b);
        for (int i = 0; i < b; ++i)
        {
            applied[i] = (prev[i] + g[t][i] + next[i]) / 3;
            // Averaging three dB values and converting to an amplitude factor gives 10^(sum / 3 /
            // 20), hence 60.
            f[i] *= std::pow(10.0, (prev[i] + g[t][i] + next[i]) / 60);
        }
        // Restores the mirror symmetry of a real signal after the lower half was scaled, so that
        // the inverse is real. Bins 0 and n / 2 are their own mirror images.
        for (int i = 1; i < n / 2; ++i)
            f[n - i] = std::conj(f[i]);
        fftInPlace(f, true);
        for (int i = 0; i < n; ++i)
        {
            out[t * s.hop + i] += f[i].real() * w[i];
            wsum[t * s.hop + i] += w[i] * w[i];
        }
        if (gainsOut)
            gainsOut->push_back(applied);
    }
    std::vector<float> result = wet;
    for (int i = 0; i < u; ++i)
    {
        // Dividing by the summed squared windows evens out the overlap. With a hop of n / 8 it is
        // 4 in the middle but only 2.5 at sample 0, where no frames lie to the left.
        const double d = wsum[i + n / 2];
        result[i] = static_cast<float>(out[i + n / 2] / (d > 1e-10 ? d : 1));
    }
    return result;
}

// Within 1e-7, or one float step where the expected value is 1 or more; NaN never passes.
void expectClose(const std::vector<float>& actual, const std::vector<float>& expected,
                 const std::string& name)
{
    // A fatal assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    int reported = 0;
    for (std::size_t i = 0; i < actual.size(); ++i)
    {
        const double a = actual[i], e = expected[i];
        const float magnitude = std::abs(expected[i]);
        const double tolerance = magnitude >= 1.0f ? std::nextafter(magnitude, 1e30f) - magnitude : 1e-7;
        const bool close = std::isfinite(a) && std::isfinite(e) && std::abs(a - e) <= tolerance;
        // The counter moves only on a failure, so a take that is wrong everywhere reports five
        // samples instead of thousands.
        if (!close && reported++ < 5)
            ADD_FAILURE() << name << " sample " << i << ": " << a << " against " << e;
    }
}

// A voice at peakDb full scale with its level moving: dry and a restored take whose
// syllables move less, and a different breath.
struct Pair
{
    std::vector<float> dry, wet;
};
// Both takes share the same melody and syllables, since the seed only changes the noise. The dry
// one also swings at 7 Hz between 0.4 and 1.6 times its level, about 12 dB, which the stage should
// carry over to the steady wet one.
Pair movingPair(std::size_t length, double scale)
{
    Pair p;
    p.dry = test_signals::voice(length, 48000.0, 11);
    p.wet = test_signals::voice(length, 48000.0, 12);
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        p.dry[i] = static_cast<float>(p.dry[i] * scale * (1.0 + 0.6 * std::sin(2 * pi * 7.0 * t)));
        p.wet[i] = static_cast<float>(p.wet[i] * scale * 0.8);
    }
    return p;
}
} // namespace

TEST(SpectralDynamics, BandWeightEdges)
{
    // The weight climbs from 0 at 0.7 * lowHz to 1 at lowHz, and falls from 1 at highHz to 0 at
    // 1.2 * highHz. For 150 Hz the ramp runs from 105 to 150, so 127.5 gives 22.5 / 45 = 0.5;
    // 140.625 is bin 3 of a 1024-point transform.
    const struct
    {
        double f, lowHz, highHz, weight;
    } cases[] = {
        {0.0, 150.0, 16000.0, 0.0},     {105.0, 150.0, 16000.0, 0.0},
        {127.5, 150.0, 16000.0, 0.5},   {150.0, 150.0, 16000.0, 1.0},
        {1000.0, 150.0, 16000.0, 1.0},  {16000.0, 150.0, 16000.0, 1.0},
        {17600.0, 150.0, 16000.0, 0.5}, {19200.0, 150.0, 16000.0, 0.0},
        {23000.0, 150.0, 16000.0, 0.0}, {1050.0, 1500.0, 16000.0, 0.0},
        {1275.0, 1500.0, 16000.0, 0.5}, {1500.0, 1500.0, 16000.0, 1.0},
        {46.875, 150.0, 16000.0, 0.0},  {140.625, 150.0, 16000.0, 35.625 / 45.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(spectralDynamicsBandWeight(c.f, c.lowHz, c.highHz), c.weight, 1e-12) << c.f;
}

TEST(SpectralDynamics, OutsideTheBandTheRestoredTakeKeepsItsLevel)
{
    // Tones at 400 Hz (below 0.7 x 1000), 3 kHz (inside) and 12 kHz (above 1.2 x 8000), on
    // 0.7 s of every second. The dry take's tones pulse at 8 Hz, the restored take's hold.
    const std::size_t length = 4 * 48000;
    std::vector<float> dry(length), wet(length);
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        // The silent 30 % of each second puts the tenth-percentile floor down in the silence. With
        // tones held throughout, the floor would sit at the tone's own level and the gate would
        // stay shut.
        const double on = std::fmod(t, 1.0) < 0.7 ? 1.0 : 0.0;
        const double tones =
            std::sin(2 * pi * 400 * t) + std::sin(2 * pi * 3000 * t) + std::sin(2 * pi * 12000 * t);
        wet[i] = static_cast<float>(0.1 * on * tones);
        dry[i] = static_cast<float>(0.1 * on * tones * (1.0 + 0.5 * std::sin(2 * pi * 8.0 * t)));
    }
    const Settings settings{1.0, 0.25, 8.0, 1000.0, 8000.0, 12.0, 1024, 128, 0.0};
    const std::vector<float> out = run(dry, wet, settings);
    ASSERT_EQ(out.size(), length);

    // Level at the dry take's crests against its troughs (8 Hz: crest at 1/32 s, trough at 3/32 s).
    auto swingDb = [&](const std::vector<float>& x, double hz)
    {
        double crest = 0, trough = 0;
        for (int second = 0; second < 4; ++second)
            for (int cycle = 1; cycle < 4; ++cycle)
            {
                const double start = second + cycle / 8.0;
                // 750 samples are 1/64 s, and starting 1/128 s early centres them on the crest or
                // trough. Cycles 1 to 3 end by 0.5 s, clear of the tones' switching on and off.
                const auto c = static_cast<std::size_t>((start + 1.0 / 32 - 1.0 / 128) * 48000);
                const auto t = static_cast<std::size_t>((start + 3.0 / 32 - 1.0 / 128) * 48000);
                crest += test_signals::amplitudeAt(x, hz, c, c + 750);
                trough += test_signals::amplitudeAt(x, hz, t, t + 750);
            }
        return 20 * std::log10(crest / trough);
    };
    // Confirms the fixture first: the dry swing is 1.5 against 0.5, about 9.5 dB at its peak and
    // slightly less when averaged over the window.
    EXPECT_GT(swingDb(dry, 3000), 8.0);
    EXPECT_GT(swingDb(out, 3000), 4.0);
    for (double hz : {400.0, 12000.0})
    {
        EXPECT_NEAR(swingDb(out, hz), 0.0, 0.05) << hz;
        EXPECT_NEAR(test_signals::amplitudeAt(out, hz, 48000 + 9600, 48000 + 24000),
                    test_signals::amplitudeAt(wet, hz, 48000 + 9600, 48000 + 24000), 1e-4)
            << hz;
    }
}

TEST(SpectralDynamics, IdenticalTakesGetNoGain)
{
    const std::vector<float> x = movingPair(2 * 48000, 1.0).dry;
    for (const Settings& s : {stage5, stage6})
    {
        std::vector<std::vector<double>> gains;
        plainSpectralDynamics(x, x, s, &gains);
        // Exact zero is expected, not merely a small value: equal levels cancel in every term, the
        // power sums are then equal, and the offset is the logarithm of 1.
        for (const auto& frame : gains)
            for (double g : frame)
                ASSERT_EQ(g, 0.0);
        expectClose(run(x, x, s), x, "identical, fft " + std::to_string(s.size));
    }
    // A silent take stays silent.
    const std::vector<float> silence(48000, 0.0f);
    EXPECT_EQ(run(silence, silence, stage5), silence);
}

TEST(SpectralDynamics, MatchesThePlainEvaluation)
{
    // Signals that exceed full scale, unequal lengths both ways, and a window of 3 frames.
    Pair loud = movingPair(3 * 48000, 3.0);
    Pair quiet = movingPair(48000 + 777, 0.3);
    std::vector<float> shortDry(loud.dry.begin(), loud.dry.begin() + 100000);
    std::vector<float> shortWet(loud.wet.begin(), loud.wet.begin() + 100000);
    Settings narrow = stage5;
    narrow.windowSeconds = 0.005;
    Settings half = stage5;
    half.amount = 0.5;
    // Every bin but bin 0 weighted in, up to N/2; and no bin weighted in at all.
    Settings wide = stage6;
    // The upper ramp now ends at 25200 Hz, past the last bin at 24000 Hz, which still gets 1200 /
    // 4200 of full weight.
    wide.lowHz = 20.0;
    wide.highHz = 21000.0;
    Settings above = stage5;
    // The lower ramp would begin at 28000 Hz, above the last bin, so every weight is zero.
    above.lowHz = 40000.0;
    above.highHz = 40000.0;
    const struct
    {
        const char* name;
        // References to the vectors above, which must therefore outlive the table.
        const std::vector<float>& dry;
        const std::vector<float>& wet;
        Settings settings;
        double leastLargestGainDb; // the fixture really moves the take
    } cases[] = {
        {"stage 5, loud", loud.dry, loud.wet, stage5, 1.0},
        {"stage 6, loud", loud.dry, loud.wet, stage6, 1.0},
        {"stage 5, quiet, odd length", quiet.dry, quiet.wet, stage5, 1.0},
        {"stage 6, dry shorter", shortDry, loud.wet, stage6, 1.0},
        {"stage 5, wet shorter", loud.dry, shortWet, stage5, 1.0},
        {"three-frame window", loud.dry, loud.wet, narrow, 0.1},
        {"half amount", loud.dry, loud.wet, half, 0.5},
        {"band up to N/2", loud.dry, loud.wet, wide, 1.0},
        {"band above every bin", loud.dry, loud.wet, above, -1.0},
    };
    for (const auto& c : cases)
    {
        std::vector<std::vector<double>> gains;
        const std::vector<float> plain = plainSpectralDynamics(c.dry, c.wet, c.settings, &gains);
        double largest = 0.0;
        for (const auto& frame : gains)
            for (double g : frame)
            {
                // Checked one by one because std::max(largest, NaN) would return largest and hide
                // the NaN.
                ASSERT_TRUE(std::isfinite(g)) << c.name;
                largest = std::max(largest, std::abs(g));
            }
        // The case with no bin weighted in uses -1, as its largest gain is 0 and the comparison is
        // strict.
        EXPECT_GT(largest, c.leastLargestGainDb) << c.name;
        const std::vector<float> out = run(c.dry, c.wet, c.settings);
        expectClose(out, plain, c.name);
        // Beyond the shared length the restored take is copied.
        for (std::size_t i = std::min(c.dry.size(), c.wet.size()); i < c.wet.size(); ++i)
            ASSERT_EQ(out[i], c.wet[i]) << c.name;
    }
}

TEST(SpectralDynamics, TooLittleToWorkWithReturnsTheRestoredTake)
{
    const Pair p = movingPair(48000, 1.0);
    // One sample short of a 1024-point frame; it is tried as either take, since the shorter one
    // decides.
    const std::vector<float> short1023(p.dry.begin(), p.dry.begin() + 1023);
    EXPECT_EQ(run(short1023, p.wet, stage5), p.wet);
    EXPECT_EQ(run(p.dry, short1023, stage5), short1023);
    Settings none = stage5;
    none.amount = 0.0;
    EXPECT_EQ(run(p.dry, p.wet, none), p.wet);
}

TEST(TransientDetail, ChunksOfThirtySecondsOverlappingByOne)
{
    const struct
    {
        // Chunks are given as start and exclusive end. Starts advance by 1440000 - 48000 =
        // 1392000, so one sample over thirty seconds already needs a second chunk, of 48001
        // samples.
        std::size_t length;
        std::vector<TransientDetailChunk> chunks;
    } cases[] = {
        {4096, {{0, 4096}}},
        {1440000, {{0, 1440000}}},
        {1440001, {{0, 1440000}, {1392000, 1440001}}},
        {4000000, {{0, 1440000}, {1392000, 2832000}, {2784000, 4000000}}},
    };
    for (const auto& c : cases)
    {
        const auto chunks = planTransientDetailChunks(c.length);
        ASSERT_EQ(chunks.size(), c.chunks.size()) << c.length;
        for (std::size_t i = 0; i < chunks.size(); ++i)
        {
            EXPECT_EQ(chunks[i].start, c.chunks[i].start) << c.length << " chunk " << i;
            EXPECT_EQ(chunks[i].end, c.chunks[i].end) << c.length << " chunk " << i;
        }
    }

    // Over the 1 s overlap of 1440001 samples: sample 1392000 is the outgoing chunk's
    // 1392000th and the incoming one's first.
    const struct
    {
        // The fade-out counts the samples left after this one, (length - 1 - offset) / 48000, and
        // the fade-in counts those before it, offset / 48000, both capped at 1.
        std::size_t offset, length;
        bool fadeIn, fadeOut;
        double weight;
    } weights[] = {
        {1392000, 1440000, false, true, 47999.0 / 48000.0},
        {1439999, 1440000, false, true, 0.0},
        {1391999, 1440000, false, true, 1.0},
        {0, 48001, true, false, 0.0},
        {47999, 48001, true, false, 47999.0 / 48000.0},
        {48000, 48001, true, false, 1.0},
        {700000, 1440000, false, false, 1.0},
    };
    for (const auto& w : weights)
        EXPECT_EQ(transientDetailWeight(w.offset, w.length, w.fadeIn, w.fadeOut), w.weight) << w.offset;
}

TEST(TransientDetail, ChunksAreDetailedAndCrossFaded)
{
    // One sample below the shortest length that gets a chunk in the plan above; the wet take must
    // come back untouched.
    const std::vector<float> tiny(4095, 0.25f);
    const std::vector<float> tinyWet = test_signals::noise(4095, 0.1, 3);
    EXPECT_EQ(matchTransientDetail(tiny, tinyWet, 1.0, 9.0), tinyWet);

    // 1440001 samples: two chunks, the second over the last 48001 samples.
    const Pair p = movingPair(1440001, 1.0);
    const std::vector<float> out = matchTransientDetail(p.dry, p.wet, 1.0, 9.0);
    ASSERT_EQ(out.size(), p.wet.size());
    auto detail = [&](std::size_t a, std::size_t e)
    {
        // Cuts [a, e) from both takes and runs it as a take of its own, so floors and offsets are
        // found per chunk, not over the whole length.
        return run(std::vector<float>(p.dry.begin() + static_cast<std::ptrdiff_t>(a),
                                      p.dry.begin() + static_cast<std::ptrdiff_t>(e)),
                   std::vector<float>(p.wet.begin() + static_cast<std::ptrdiff_t>(a),
                                      p.wet.begin() + static_cast<std::ptrdiff_t>(e)),
                   stage6);
    };
    const std::vector<float> first = detail(0, 1440000);
    const std::vector<float> second = detail(1392000, 1440001);
    std::vector<float> expected(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        double sum = 0.0, weight = 0.0;
        if (i < 1440000)
        {
            const double v = std::min(1.0, (1440000.0 - 1.0 - static_cast<double>(i)) / 48000.0);
            sum += first[i] * v;
            weight += v;
        }
        if (i >= 1392000)
        {
            const double v = std::min(1.0, static_cast<double>(i - 1392000) / 48000.0);
            sum += second[i - 1392000] * v;
            weight += v;
        }
        // The two fades add up to 47999 / 48000 rather than 1 across the overlap, so the sum is
        // divided by the weight actually applied.
        expected[i] = static_cast<float>(sum / std::max(weight, 1e-9));
    }
    expectClose(out, expected, "two chunks");
    // Shows that the match above is not just two untouched copies of the wet take.
    EXPECT_NE(out, p.wet);

    // 1440000 samples: one chunk, weight 1 throughout.
    const std::vector<float> dry1(p.dry.begin(), p.dry.begin() + 1440000);
    const std::vector<float> wet1(p.wet.begin(), p.wet.begin() + 1440000);
    expectClose(matchTransientDetail(dry1, wet1, 1.0, 9.0), first, "one chunk");

    // A longer restored take keeps its end.
    std::vector<float> longer = wet1;
    longer.resize(1440000 + 5000, 0.5f);
    const std::vector<float> cut(p.dry.begin(), p.dry.begin() + 1440000);
    const std::vector<float> withEnd = matchTransientDetail(cut, longer, 1.0, 9.0);
    ASSERT_EQ(withEnd.size(), longer.size());
    for (std::size_t i = 1440000; i < longer.size(); ++i)
        ASSERT_EQ(withEnd[i], 0.5f);
}

TEST(RepairStagesFourToSix, TheThreadCountNeverChangesTheResult)
{
    const Pair p = movingPair(5 * 48000 + 123, 2.0);
    // Silences the wet take after 0.8 s of every 1.25 s while the dry one sounds on, leaving gaps
    // for the ambience stage to fill.
    std::vector<float> silentTails = p.wet;
    for (std::size_t i = 0; i < silentTails.size(); ++i)
        if (std::fmod(static_cast<double>(i) / 48000.0, 1.25) > 0.8)
            silentTails[i] = 0.0f;
    auto all = [&]
    {
        return std::vector<std::vector<float>>{restoreAmbience(p.dry, silentTails, 1.5, -20.0, -40.0),
                                               run(p.dry, p.wet, stage5), run(p.dry, p.wet, stage6),
                                               matchTransientDetail(p.dry, p.wet, 1.0, 9.0)};
    };
    // Saved so that the count can be put back after the loop; the first results are made with it.
    const int budget = offlineThreadCount();
    const auto pooled = all();
    for (const int threads : {1, 6, 3})
    {
        setOfflineThreadCount(threads);
        const auto other = all();
        ASSERT_EQ(pooled.size(), other.size());
        // Compared without a tolerance: sums gathered in an order that depended on the thread
        // count would differ in their last bits and fail here.
        for (std::size_t i = 0; i < pooled.size(); ++i)
            EXPECT_EQ(pooled[i], other[i]) << "stage " << i << ", " << threads << " threads";
    }
    setOfflineThreadCount(budget);
    EXPECT_NE(pooled[0], silentTails); // room was added
}

TEST(RepairStages, ThePlainLoopsGiveTheVectorLoopsBits)
{
    // Loud takes, an odd length, and a band that reaches bin N/2, so that every loop's edges
    // and tails are worked.
    const Pair p = movingPair(3 * 48000 + 77, 2.0);
    Settings wide = stage6;
    wide.lowHz = 20.0;
    wide.highHz = 21000.0;
    auto all = [&]
    {
        return std::vector<std::vector<float>>{
            run(p.dry, p.wet, stage5),
            run(p.dry, p.wet, stage6),
            run(p.dry, p.wet, wide),
            restoreLowBand(p.dry, p.wet, 130.0, 230.0, 18.0),
            matchLongTermSpectrum(p.dry, p.wet, 1.0, 6.0, {}),
        };
    };
    const auto vector = all();
    setAvx2InUse(false);
    const auto plain = all();
    // Switched on again before the first assertion, so a failure below cannot leave later tests on
    // the plain loops.
    setAvx2InUse(true);
    ASSERT_EQ(vector.size(), plain.size());
    for (std::size_t i = 0; i < vector.size(); ++i)
    {
        EXPECT_EQ(vector[i], plain[i]) << "stage " << i;
        EXPECT_NE(vector[i], p.wet) << "stage " << i; // the stage did something
    }
}
