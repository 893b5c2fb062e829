#include "finish_reference.h"
#include "renders/finish_analysis.h"
#include "renders/finish_chain.h"
#include "renders/finish_chunks.h"
#include "renders/resonance_suppression.h"
#include "renders/static_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{
// The ratio must be positive. Callers divide output by an input of the same sign, so negative test
// levels work too.
double dbOf(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// A voice-like take: a harmonic tone with vibrato under a syllable envelope, plus a little noise.
std::vector<float> voiceLike(std::size_t n, double peak, unsigned seed = 3)
{
    // The generator is seeded afresh on each call, so equal arguments give equal samples and a
    // test can build the same take twice.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<float> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        // The phase is summed step by step because the pitch moves: it swings between 184 and 196
        // Hz five times a second. Multiplying the current frequency by t instead would make the
        // swing grow with time.
        phase += 2.0 * M_PI * (190.0 + 6.0 * std::sin(2.0 * M_PI * 5.0 * t)) / 48000.0;
        double v = 0.0;
        for (int k = 1; k <= 10; ++k)
            v += std::sin(k * phase) / k;
        // The envelope moves between 0.3 and 1.0 and, through the absolute value, swells 2.6 times
        // a second. It never reaches zero, so the tone has no silent gaps.
        const double envelope = 0.3 + 0.7 * std::fabs(std::sin(2.0 * M_PI * 1.3 * t));
        // The noise lies outside the envelope but inside the factor peak, so it stays steady
        // within a take and scales with it. The factor sets the level and is not an exact maximum.
        x[i] = static_cast<float>(peak * (0.5 * envelope * v + noise(rng)));
    }
    return x;
}

std::vector<double> toDouble(const std::vector<float>& x)
{
    // A pair of float iterators cannot become doubles, so these braces pick the range constructor
    // and not a two-element list.
    return {x.begin(), x.end()};
}
} // namespace

TEST(FinishCompressor, StaticCurveOnSteadyLevels)
{
    // Steady level L (dBFS) -> gain: 0 up to the knee's foot, then the 3:1 curve with its 18 dB knee.
    struct Case
    {
        double levelDb;
        double gainDb;
    };
    // The values fit a threshold of -24 dBFS with the knee from -33 to -15. Above it, 3:1 removes
    // 2/3 dB per dB over the threshold: -6 is 18 over, giving -12. Inside it the loss is
    // quadratic: at -24, 2/3 * 9 * 9 / (2 * 18) = 1.5 dB.
    const Case cases[] = {{-45.0, 0.0},  {-33.0, 0.0},  {-24.0, -1.5},
                          {-15.0, -6.0}, {-6.0, -12.0}, {0.0, -16.0}};
    for (const Case& c : cases)
        for (const double sign : {1.0, -1.0})
        {
            // Both signs must give the same gain, which fails if the detector follows the signed
            // sample and not its magnitude.
            const double a = sign * std::pow(10.0, c.levelDb / 20.0);
            const std::vector<double> y = applyFinishCompressor(std::vector<double>(96000, a));
            // 1 s settles both time constants; the level is the sample magnitude itself.
            EXPECT_NEAR(dbOf(y.back() / a), c.gainDb, 1e-6) << c.levelDb << " dBFS, sign " << sign;
        }
}

TEST(FinishCompressor, AttackAndReleaseTimeConstants)
{
    // A step to -6 dBFS (target -12 dB) closes in with 10 ms; the drop to silence-level
    // -60 dBFS (target 0 dB) lets go with 200 ms, both as one-pole moves in dB.
    const double loud = std::pow(10.0, -6.0 / 20.0);
    const double quiet = std::pow(10.0, -60.0 / 20.0);
    // One second at the loud level is 100 attack time constants, so the release below starts from
    // a settled -12 dB.
    std::vector<double> x(48000, loud);
    x.resize(48000 + 9600, quiet);
    const std::vector<double> y = applyFinishCompressor(x);
    // Index 479 is the 480th loud sample, which is 10 ms or one time constant: 63.2 % of the way,
    // about -7.59 dB.
    EXPECT_NEAR(dbOf(y[479] / loud), -12.0 * (1.0 - std::exp(-1.0)), 1e-6);
    EXPECT_NEAR(dbOf(y[47999] / loud), -12.0, 1e-6);
    // This is the 9600th quiet sample, 200 ms into the release, so 36.8 % of the reduction
    // remains, about -4.41 dB.
    EXPECT_NEAR(dbOf(y[48000 + 9599] / quiet), -12.0 * std::exp(-1.0), 1e-3);
}

TEST(FinishSaturator, ZeroStaysZeroAndSmallSignalsPassWithSlopeOne)
{
    const std::vector<double> zeros = applyFinishSaturator(std::vector<double>(5000, 0.0));
    // The comparison is exact: the shaper's 0.1 bias has to cancel completely and leave no DC
    // residue.
    for (double v : zeros)
        ASSERT_EQ(v, 0.0);

    std::vector<double> x(20000);
    // At 1e-6 the curve's bend is far below the tolerance, so only gain and timing errors show. A
    // shift of one sample would already move values by up to about 5.8e-8, against the 1e-10
    // allowed.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 1e-6 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
    const std::vector<double> y = applyFinishSaturator(x);
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(y[i], x[i], 1e-10) << i;
}

TEST(FinishSaturator, SteadyLevelsMeetTheShapedCurveAtTwiceTheLevel)
{
    // The shelf doubles DC before the shaper and halves it after, so a steady input a settles at
    // (tanh(k (2a + 0.1)) - tanh(0.1 k)) / ((1 - tanh(0.1 k)^2) k) / 2 with k^2 = 0.06.
    const double k = std::sqrt(0.06);
    const double t0 = std::tanh(0.1 * k);
    for (const double a : {0.05, -0.05, 0.5, -0.5, 2.0, -2.0})
    {
        const std::vector<double> y = applyFinishSaturator(std::vector<double>(48000, a));
        // Dividing by (1 - t0^2) k gives the shaper slope one at zero, and the last halving undoes
        // the doubled input. For a = 2 this comes to about 1.51, for a = -2 to about -1.57.
        const double expected = (std::tanh(k * (2.0 * a + 0.1)) - t0) / ((1.0 - t0 * t0) * k) / 2.0;
        EXPECT_NEAR(y.back(), expected, 1e-9) << a;
    }
    // Positive peaks are squeezed harder than negative ones.
    const double up = applyFinishSaturator(std::vector<double>(48000, 2.0)).back();
    const double down = applyFinishSaturator(std::vector<double>(48000, -2.0)).back();
    // The bias moves the working point up the curve, so the positive side flattens sooner: about
    // 1.51 against 1.57 in magnitude.
    EXPECT_LT(up, -down);
}

TEST(FinishChunkPlan, StartsEndsAndCrossFades)
{
    struct Case
    {
        std::uint64_t n;
        std::vector<std::uint64_t> starts;
        std::vector<std::uint64_t> ends;
    };
    // Chunks are 960000 samples long and start 864000 apart, which leaves 96000 shared. Up to
    // 1152000 samples stay in one longer chunk. Beyond that a new chunk starts once the previous
    // one falls short of the end: 1824000 is exactly 864000 + 960000 and needs two, while one more
    // sample adds a third of 96001.
    const Case cases[] = {
        {8192, {0}, {8192}},
        {1152000, {0}, {1152000}},
        {1152001, {0, 864000}, {960000, 1152001}},
        {1824000, {0, 864000}, {960000, 1824000}},
        {1824001, {0, 864000, 1728000}, {960000, 1824000, 1824001}},
        {8640000,
         {0, 864000, 1728000, 2592000, 3456000, 4320000, 5184000, 6048000, 6912000, 7776000},
         {960000, 1824000, 2688000, 3552000, 4416000, 5280000, 6144000, 7008000, 7872000, 8640000}},
    };
    for (const Case& c : cases)
    {
        const std::vector<std::uint64_t> starts = finishChunkStarts(c.n);
        EXPECT_EQ(starts, c.starts) << c.n;
        // The reference planner is held to the same table, so a later comparison with the
        // reference chain rests on the same chunk limits.
        EXPECT_EQ(reference::chunkStarts(c.n), c.starts) << c.n;
        // With a different plan, the end positions and chunk lengths below would be indexed or
        // subtracted wrongly, so the case ends here.
        if (starts != c.starts)
            continue;
        for (std::size_t i = 0; i < starts.size(); ++i)
            EXPECT_EQ(finishChunkEnd(starts, i, c.n), c.ends[i]) << c.n << " chunk " << i;

        // Chunk i holds the constant i + 1: the join ramps linearly from one to the next over
        // each 96000-sample overlap and keeps the constant elsewhere.
        std::vector<std::vector<double>> chunks;
        for (std::size_t i = 0; i < starts.size(); ++i)
            chunks.emplace_back(c.ends[i] - starts[i], static_cast<double>(i + 1));
        const std::vector<double> joined = joinFinishChunks(chunks, starts, c.n);
        ASSERT_EQ(joined.size(), c.n);
        // A step of 997 shares no factor with 96000, so successive overlaps are sampled at
        // different offsets while the ten-chunk case stays quick.
        for (std::uint64_t t = 0; t < c.n; t += 997)
        {
            double expected = 1.0;
            // The latest chunk that has started decides the value, so later passes overwrite
            // earlier ones. Dividing by 95999 makes both ends of the ramp exact: t = 864000 still
            // reads 1 and t = 959999 already reads 2.
            for (std::size_t i = 1; i < starts.size(); ++i)
                if (t >= starts[i])
                    expected = t < starts[i] + 96000
                                   ? static_cast<double>(i) + static_cast<double>(t - starts[i]) / 95999.0
                                   : static_cast<double>(i + 1);
            ASSERT_NEAR(joined[t], expected, 1e-12) << c.n << " at " << t;
        }
    }
}

TEST(FinishChunkPlan, ChunksJoinedAsTheyArriveMatchTheWholeJoin)
{
    // Noisy chunks handed over in order, in reverse and from several threads at once give the
    // join of the whole set bit for bit; the output's other samples are never touched.
    for (const std::uint64_t n : {std::uint64_t{8192}, std::uint64_t{1152001}, std::uint64_t{2700000}})
    {
        // The three lengths give one, two and four chunks; the fourth starts at 2592000 and holds
        // 108000 samples.
        const std::vector<std::uint64_t> starts = finishChunkStarts(n);
        std::mt19937 rng(static_cast<unsigned>(n));
        std::normal_distribution<double> noise(0.0, 1.0);
        std::vector<std::vector<double>> chunks;
        for (std::size_t i = 0; i < starts.size(); ++i)
        {
            chunks.emplace_back(finishChunkEnd(starts, i, n) - starts[i]);
            for (double& v : chunks.back())
                v = noise(rng);
        }
        const std::vector<double> whole = joinFinishChunks(chunks, starts, n);
        for (int order = 0; order < 3; ++order)
        {
            // NaN equals nothing, itself included, so a sample that is never written, or is added
            // onto the old content, fails the comparison. The two extra elements are guards on
            // either side of the range handed to the joiner.
            std::vector<double> out(n + 2, NAN);
            out[0] = -7.0;
            out[n + 1] = 7.0;
            FinishChunkJoiner joiner(starts, n, out.data() + 1);
            if (order == 2)
            {
                std::vector<std::thread> threads;
                // Each thread adds a different chunk. The index is captured by value because the
                // loop changes it while threads are running; the joiner and the chunks outlive the
                // joins below.
                for (std::size_t i = 0; i < starts.size(); ++i)
                    threads.emplace_back([&, i] { joiner.add(i, chunks[i].data()); });
                for (auto& t : threads)
                    t.join();
            }
            else
                for (std::size_t k = 0; k < starts.size(); ++k)
                {
                    // Order 1 runs backwards, so each overlap receives its later chunk first.
                    const std::size_t i = order == 0 ? k : starts.size() - 1 - k;
                    joiner.add(i, chunks[i].data());
                }
            // Equality is exact, so blending the two sides of an overlap must not round
            // differently when they arrive in the other order.
            EXPECT_EQ(std::vector<double>(out.begin() + 1, out.end() - 1), whole) << n << " order " << order;
            EXPECT_EQ(out[0], -7.0);
            EXPECT_EQ(out[n + 1], 7.0);
        }
    }
}

TEST(FinishChain, ShortestProcessedInput)
{
    std::vector<float> reports;
    const ProgressCallback record = [&](float p)
    {
        reports.push_back(p);
        return true;
    };
    // One sample below the shortest processed length, the input comes back unchanged and no
    // progress is reported.
    const std::vector<float> short8191 = voiceLike(8191, 0.5);
    const std::vector<float> out8191 = renderFinishChain(short8191, record, true);
    EXPECT_EQ(out8191, short8191);
    EXPECT_TRUE(reports.empty());

    const std::vector<float> x8192 = voiceLike(8192, 0.5);
    const std::vector<float> out8192 = renderFinishChain(x8192, record, true);
    // A single chunk has no intermediate fraction to report; a plan of several chunks adds k /
    // count between 0 and 0.97.
    EXPECT_EQ(reports, (std::vector<float>{0.0f, 0.97f, 1.0f}));
    ASSERT_EQ(out8192.size(), 8192u);
    // One differing sample is enough to show that the input was processed and not passed through
    // as at 8191.
    bool changed = false;
    for (std::size_t i = 0; i < out8192.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(out8192[i]));
        changed = changed || out8192[i] != x8192[i];
    }
    EXPECT_TRUE(changed);
}

TEST(FinishChain, WorkingGainBringsEachChunkToMinus18Lufs)
{
    // A stand-in chunk stage sees the unscaled chunk and the working gain: 10^((-18 - L) / 20)
    // with L the input's integrated loudness (-70 for long silence, -200.691 for short silence).
    struct Case
    {
        std::vector<float> input;
        double expectedGain;
    };
    const std::vector<float> voice = voiceLike(3 * 48000, 0.05);
    const double voiceLoudness = measureIntegratedLoudness(toDouble(voice));
    // 19200 samples are just enough for a 400 ms loudness block and read -70, so the gain is
    // 10^(52 / 20), about 398. The 8192 samples fall short of a block and read the floor, which
    // gives about 1.36e9.
    const Case cases[] = {
        {voice, std::pow(10.0, (-18.0 - voiceLoudness) / 20.0)},
        {std::vector<float>(19200, 0.0f), std::pow(10.0, 2.6)},
        {std::vector<float>(8192, 0.0f), std::pow(10.0, (-18.0 + 200.691) / 20.0)},
    };
    const ProgressCallback carryOn = [](float) { return true; };
    for (const Case& c : cases)
    {
        std::vector<double> gains;
        const FinishChunkPass stage = [&](const std::vector<double>& chunk, double gain, bool)
        {
            gains.push_back(gain);
            std::vector<double> y(chunk);
            for (double& v : y)
                v *= gain;
            return y;
        };
        const std::vector<float> out = renderFinishChainWith(stage, c.input, carryOn, false);
        // All inputs here fit one chunk, so the stage runs once and can record its gain without a
        // lock.
        ASSERT_EQ(gains.size(), 1u);
        // The gains span many orders of magnitude, so the ratio is tested, which makes the
        // tolerance relative.
        EXPECT_NEAR(gains[0] / c.expectedGain, 1.0, 1e-9) << c.input.size();
        ASSERT_EQ(out.size(), c.input.size());
    }
    // The scaled voice itself reads -18 LUFS.
    std::vector<double> scaled = toDouble(voice);
    for (double& v : scaled)
        v *= cases[0].expectedGain;
    // Scaling shifts all block levels by the same number of dB, so the relative gate keeps the
    // same blocks and the reading moves by exactly the gain.
    EXPECT_NEAR(measureIntegratedLoudness(scaled), -18.0, 1e-9);
}

TEST(FinishChain, ReturnsToTheInputLoudness)
{
    const ProgressCallback carryOn = [](float) { return true; };
    for (const double peak : {0.02, 0.3, 0.9})
    {
        const std::vector<float> x = voiceLike(4 * 48000, peak);
        for (const bool saturate : {true, false})
        {
            const std::vector<float> y = renderFinishChain(x, carryOn, saturate);
            ASSERT_EQ(y.size(), x.size());
            const double lx = measureIntegratedLoudness(toDouble(x));
            const double ly = measureIntegratedLoudness(toDouble(y));
            ASSERT_TRUE(std::isfinite(ly));
            EXPECT_NEAR(ly, lx, 1e-3) << "peak " << peak << " saturate " << saturate;
        }
    }
    // With a stage that only scales, the chain gives back the input itself: the working gain
    // goes out again and the low end has nothing to correct.
    const std::vector<float> x = voiceLike(4 * 48000, 0.2);
    const FinishChunkPass scaleOnly = [](const std::vector<double>& chunk, double gain, bool)
    {
        std::vector<double> y(chunk);
        // The extra 0.25 loses about 12 dB that the working gain does not account for. Undoing
        // that gain alone would return a quarter of the input; only matching the loudness brings
        // it back.
        for (double& v : y)
            v *= gain * 0.25;
        return y;
    };
    const std::vector<float> y = renderFinishChainWith(scaleOnly, x, carryOn, true);
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(y[i], x[i], 1e-5) << i;
}

TEST(FinishChain, SilenceStaysSilent)
{
    const ProgressCallback carryOn = [](float) { return true; };
    // The lengths cover the shortest processed input, both sides of the 19200-sample loudness
    // block and a longer signal. Below 19200 the working gain is about 1.36e9, so even a tiny
    // offset from a stage would become audible.
    for (const std::size_t n :
         {std::size_t{8192}, std::size_t{19199}, std::size_t{19200}, std::size_t{60000}})
    {
        const std::vector<float> y = renderFinishChain(std::vector<float>(n, 0.0f), carryOn, true);
        ASSERT_EQ(y.size(), n);
        for (float v : y)
            ASSERT_EQ(v, 0.0f) << n;
    }
}

TEST(FinishChain, ChunkStageRunsTheStagesInOrder)
{
    const std::vector<double> x = toDouble(voiceLike(48000, 0.1));
    const double gain = 3.5;
    std::vector<double> scaled(x);
    for (double& v : scaled)
        v *= gain;
    // The calls read from the inside out: resonances, de-essing, compression, then equalisation.
    // Noise reduction comes last on both paths, after the optional saturator.
    const std::vector<double> eq = applyStaticEq(applyFinishCompressor(deEss(suppressResonances(scaled))));
    const std::vector<double> plain = reduceNoise(eq);
    const std::vector<double> saturated = reduceNoise(applyFinishSaturator(eq));
    EXPECT_EQ(processFinishChunk(x, gain, false), plain);
    EXPECT_EQ(processFinishChunk(x, gain, true), saturated);
    // Without this, a flag that changed nothing would satisfy both equalities above.
    EXPECT_NE(plain, saturated);
}

TEST(FinishChain, CancellationStopsAtTheAnswer)
{
    // 1152001 samples are two chunks: reports 0, 0.5, 0.97, 1. A false answer at report k
    // returns an empty render and nothing is reported after it.
    const std::vector<float> x = voiceLike(1152001, 0.2);
    const FinishChunkPass scaleOnly = [](const std::vector<double>& chunk, double gain, bool)
    {
        std::vector<double> y(chunk);
        for (double& v : y)
            v *= gain;
        return y;
    };
    const std::vector<float> all{0.0f, 0.5f, 0.97f, 1.0f};
    for (std::size_t falseAt = 0; falseAt < all.size(); ++falseAt)
    {
        std::vector<float> reports;
        std::mutex guard;
        const ProgressCallback answer = [&](float p)
        {
            const std::lock_guard<std::mutex> lock(guard);
            reports.push_back(p);
            // The size already counts the report just stored, so false is returned exactly once,
            // at index falseAt.
            return reports.size() != falseAt + 1;
        };
        const std::vector<float> y = renderFinishChainWith(scaleOnly, x, answer, true);
        if (falseAt + 1 == all.size())
        {
            EXPECT_EQ(y.size(), x.size()) << "the last report cannot cancel";
            EXPECT_EQ(reports, all);
        }
        else
        {
            EXPECT_TRUE(y.empty()) << falseAt;
            // The reports must be the prefix that ends with the refused one: for falseAt = 1, only
            // 0 and 0.5.
            EXPECT_EQ(reports, std::vector<float>(all.begin(),
                                                  all.begin() + static_cast<std::ptrdiff_t>(falseAt) + 1));
        }
    }
}

TEST(FinishChain, ChunksSeenByTheStageFollowThePlan)
{
    const std::vector<float> x = voiceLike(1824001, 0.2);
    std::mutex guard;
    std::vector<std::pair<std::size_t, float>> seen;
    const FinishChunkPass record = [&](const std::vector<double>& chunk, double gain, bool)
    {
        {
            const std::lock_guard<std::mutex> lock(guard);
            // Length and first sample identify a chunk. The cast back to float is exact because
            // the samples began as floats, and it would not match if the stage received a chunk
            // already scaled.
            seen.emplace_back(chunk.size(), static_cast<float>(chunk[0]));
        }
        std::vector<double> y(chunk);
        for (double& v : y)
            v *= gain;
        return y;
    };
    std::vector<float> reports;
    const ProgressCallback carryOn = [&](float p)
    {
        reports.push_back(p);
        return true;
    };
    const std::vector<float> y = renderFinishChainWith(record, x, carryOn, true);
    ASSERT_EQ(y.size(), x.size());
    // Chunks may reach the stage in any order, so both lists are sorted before they are compared.
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::size_t, float>> expected{
        {96001, x[1728000]}, {960000, x[0]}, {960000, x[864000]}};
    std::vector<std::pair<std::size_t, float>> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(seen, sortedExpected);
    EXPECT_EQ(reports, (std::vector<float>{0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 0.97f, 1.0f}));
}

TEST(FinishChain, MatchesTheOneThreadEvaluation)
{
    // 25 s: two chunks that overlap by 2 s, with the real stages.
    const std::vector<float> x = voiceLike(1200000, 0.3, 9);
    const ProgressCallback carryOn = [](float) { return true; };
    for (const bool saturate : {true, false})
    {
        const std::vector<float> fast = renderFinishChain(x, carryOn, saturate);
        const std::vector<float> direct = reference::finishChain(x, saturate);
        std::size_t bad = 0;
        EXPECT_TRUE(reference::closeSamples(fast, direct, &bad))
            << "saturate " << saturate << " at " << bad << ": " << fast[bad] << " vs " << direct[bad];
    }
}

TEST(FinishChain, AnEmptyCallbackThrowsAtTheFirstReport)
{
    const ProgressCallback empty;
    // 8192 samples are the shortest input that reports, and calling an empty std::function throws;
    // the render must let that exception through to its caller.
    EXPECT_THROW(renderFinishChain(voiceLike(8192, 0.3), empty, true), std::bad_function_call);
    // Too short to report: no call, no throw.
    EXPECT_EQ(renderFinishChain(voiceLike(100, 0.3), empty, true).size(), 100u);
}
