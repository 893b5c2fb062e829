/*
 * Checks the restoration of a vocal take from declipping to the finished output. The
 * repairClipping tests feed small hand-built takes and compare the redrawn runs with bounds or
 * with a cubic computed here separately. The planChunks, chunkWeight and joinRestoredChunks tests
 * then show that a long take can be cut into overlapping chunks, passed singly or several at once,
 * and joined to the same samples. The RestoreJob tests drive the pass with lambdas, to count calls
 * and provoke errors, or with small ONNX models. One of them rebuilds the job from its separate
 * stages, so a change to their order or arguments must be repeated there.
 */
#include "dsp/parallel_for.h"
#include "dsp/resampler.h"
#include "restorer/ambience.h"
#include "restorer/level_envelope.h"
#include "restorer/long_term_spectrum.h"
#include "restorer/low_band.h"
#include "restorer/restore_job.h"
#include "restorer/spectral_dynamics.h"
#include "restorer/transient_detail.h"
#include "restorer/vocal_restorer.h"

#include "test_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
const std::string modelsDir = MIRELANE_TEST_MODELS_DIR;

// Treats each sample alone, so a chunked result must equal one pass over the whole take wherever
// the cuts fall. A pass that looked at neighbouring samples would differ near the chunk edges.
std::vector<float> scaledPass(const std::vector<float>& chunk)
{
    std::vector<float> y(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i)
        y[i] = std::tanh(2.0f * chunk[i]) * 0.5f;
    return y;
}

// Cubic through four points, for the expected redraws.
double cubicThrough(const double (&xs)[4], const double (&ys)[4], double x)
{
    double sum = 0.0;
    for (int i = 0; i < 4; ++i)
    {
        // Lagrange form: each known value is weighted by a factor that is 1 at its own x and 0 at
        // the other three. The four xs must differ, or a divisor becomes zero.
        double term = ys[i];
        for (int j = 0; j < 4; ++j)
            if (j != i)
                term *= (x - xs[j]) / (xs[i] - xs[j]);
        sum += term;
    }
    return sum;
}

// A quiet signal holding a clipped pulse: 0.5, 0.9, `run` samples at sign x 1.0, 0.9, 0.5.
std::vector<float> pulseTake(int run, float sign, std::size_t& runStart)
{
    // The run is inserted, not written over these samples, so the take grows to 40 + run samples
    // and stays quiet on both sides of the pulse.
    std::vector<float> x(40, 0.05f);
    x[10] = 0.5f * sign;
    x[11] = 0.9f * sign;
    runStart = 12;
    for (int i = 0; i < run; ++i)
        x.insert(x.begin() + 12, sign);
    // Overwrites the first two quiet samples behind the run. For a run of 3 these are samples 15
    // and 16, mirroring 11 and 10.
    x[12 + run] = 0.9f * sign;
    x[13 + run] = 0.5f * sign;
    return x;
}
} // namespace

TEST(RepairClipping, FlatRunsOfThreeToNinetySixAreRedrawnOnTheirSide)
{
    for (float sign : {1.0f, -1.0f})
    {
        // The lengths sit on both sides of each limit: 2 and 97 must stay flat, 3 and 96 must be
        // redrawn.
        for (int run : {1, 2, 3, 4, 17, 96, 97, 150})
        {
            std::size_t start = 0;
            const std::vector<float> take = pulseTake(run, sign, start);
            const std::vector<float> out = repairClipping(take);
            ASSERT_EQ(out.size(), take.size());
            const bool redrawn = run >= 3 && run <= 96;
            for (std::size_t i = 0; i < take.size(); ++i)
            {
                const bool inRun = i >= start && i < start + static_cast<std::size_t>(run);
                if (!inRun || !redrawn)
                {
                    EXPECT_EQ(out[i], take[i]) << "run " << run << " sample " << i;
                    continue;
                }
                // Multiplying by the sign folds a negative run onto the positive case, so one pair
                // of bounds serves both.
                EXPECT_GE(sign * out[i], 0.997f) << "run " << run << " sample " << i;
                EXPECT_LE(sign * out[i], 4.0f) << "run " << run << " sample " << i;
            }
            // The bounds above would also accept a run left flat at 1.0, so the middle has to rise
            // past the clip level.
            if (redrawn)
                EXPECT_GT(sign * out[start + run / 2], 1.0f) << "run " << run;
        }
    }
}

TEST(RepairClipping, RedrawFollowsTheCubicThroughTheAnchors)
{
    std::size_t start = 0;
    // The anchors are samples 10, 11, 15 and 16, centred on 13. The value is 0.9 at distance 2 and
    // 0.5 at distance 3, which gives 1.22 - 0.08 x distance squared: 1.22 in the centre and 1.14
    // one sample away.
    const std::vector<float> out = repairClipping(pulseTake(3, 1.0f, start));
    // Symmetric anchors 0.5, 0.9 | 0.9, 0.5 make the cubic a parabola peaking at 1.22.
    EXPECT_NEAR(out[start], 1.14, 1e-6);
    EXPECT_NEAR(out[start + 1], 1.22, 1e-6);
    EXPECT_NEAR(out[start + 2], 1.14, 1e-6);

    // A long run is capped at four times the peak.
    const std::vector<float> longRun = repairClipping(pulseTake(96, 1.0f, start));
    // With anchors at 10, 11, 108 and 109 the same kind of parabola would peak near 10.5, so here
    // the cap decides the value.
    EXPECT_FLOAT_EQ(longRun[start + 48], 4.0f);
}

TEST(RepairClipping, LeavesQuietTakesShortTakesAndTheLastTwoSamples)
{
    // Peak below 0.95: flat runs stay.
    std::size_t start = 0;
    // The flat run is long enough to be redrawn, so only the peak of 0.94 can be what keeps it.
    std::vector<float> quiet = pulseTake(10, 1.0f, start);
    for (auto& v : quiet)
        v *= 0.94f;
    EXPECT_EQ(repairClipping(quiet), quiet);

    // Five samples or fewer are never changed.
    const std::vector<float> five = {0.5f, 1.0f, 1.0f, 1.0f, 1.0f};
    EXPECT_EQ(repairClipping(five), five);
    EXPECT_TRUE(repairClipping({}).empty());

    // A run reaching the end: the last two samples are the anchors and stay.
    const std::vector<float> tail = {0.0f, 0.1f, 0.5f, 0.9f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const std::vector<float> out = repairClipping(tail);
    // The flat stretch covers samples 4 to 9, but 8 and 9 are needed as right anchors, which
    // leaves 4 to 7 to redraw.
    EXPECT_EQ(out[8], 1.0f);
    EXPECT_EQ(out[9], 1.0f);
    EXPECT_NE(out[4], 1.0f);
}

TEST(RepairClipping, AnchorsAreReadAfterTheRunBeforeIsRedrawn)
{
    // A positive run, then at once a negative one whose left anchors are the redrawn sample
    // and the sample between the runs.
    std::vector<float> x = {0.0f,  0.1f,  0.5f,  0.9f,  1.0f,  1.0f,  1.0f, -0.2f,
                            -1.0f, -1.0f, -1.0f, -0.9f, -0.5f, -0.1f, 0.0f, 0.0f};
    const std::vector<float> out = repairClipping(x);

    // The right anchors are the sample between the runs and the first sample of the negative run,
    // still at its raw -1.0. At sample 6 this cubic falls to 0.42, so the lower bound of 0.997
    // becomes the expected value.
    const double first[4] = {2, 3, 7, 8};
    const double firstY[4] = {0.5, 0.9, -0.2, -1.0};
    for (int k = 4; k < 7; ++k)
    {
        const double expected = std::clamp(cubicThrough(first, firstY, k), 0.997, 4.0);
        EXPECT_NEAR(out[static_cast<std::size_t>(k)], expected, 1e-6) << k;
    }
    const double second[4] = {6, 7, 11, 12};
    // Uses out[6], not x[6]: the redrawn value is 0.997 where the input held 1.0, and the cubic
    // through the input value would be a different one.
    const double secondY[4] = {out[6], -0.2, -0.9, -0.5};
    for (int k = 8; k < 11; ++k)
    {
        // The bounds are written for a positive run, so the cubic is negated, clamped and negated
        // back.
        const double expected = -std::clamp(-cubicThrough(second, secondY, k), 0.997, 4.0);
        EXPECT_NEAR(out[static_cast<std::size_t>(k)], expected, 1e-6) << k;
    }
}

TEST(RepairClipping, TheLeastPeakIsThePlainConstantPointNineFive)
{
    // 0.95f is 0.949999988, below 0.95: a take clipped flat there stays; the next float up is
    // at or above 0.95 and its runs are redrawn.
    const float justBelow = 0.95f;
    const float atOrAbove = std::nextafter(0.95f, 1.0f);
    ASSERT_LT(static_cast<double>(justBelow), 0.95);
    ASSERT_GE(static_cast<double>(atOrAbove), 0.95);
    const struct
    {
        float peak;
        bool redrawn;
    } cases[] = {{justBelow, false}, {atOrAbove, true}};
    for (const auto& c : cases)
    {
        std::size_t start = 0;
        std::vector<float> take = pulseTake(5, 1.0f, start);
        // The run holds exactly 1.0, so scaling makes the largest sample exactly the float under
        // test.
        for (auto& v : take)
            v *= c.peak;
        const std::vector<float> out = repairClipping(take);
        EXPECT_EQ(out != take, c.redrawn) << c.peak;
    }
}

TEST(RepairClipping, ARunEndsWhereItLeavesTheTolerance)
{
    // Three samples at the peak, then two that droop by 0.0007 x peak: beyond the run's
    // tolerance of 0.0002 x peak, so the run is the three, its right anchors are the drooping
    // samples, and they stay as they are. Also above full scale.
    for (const float peak : {1.0f, 1.5f})
    {
        // At a peak of 1.0 the droop is 0.9993, while the run only accepts samples down to 0.9998.
        const float droop = 0.9993f * peak;
        const std::vector<float> take = {0.05f, 0.05f, 0.5f * peak, 0.9f * peak, peak,  peak,  peak,
                                         droop, droop, 0.9f * peak, 0.5f * peak, 0.05f, 0.05f, 0.05f};
        const std::vector<float> out = repairClipping(take);
        ASSERT_EQ(out.size(), take.size());
        const double xs[4] = {2, 3, 7, 8};
        const double ys[4] = {take[2], take[3], take[7], take[8]};
        const double hi = static_cast<double>(0.997f * peak);
        for (std::size_t k = 0; k < take.size(); ++k)
        {
            if (k >= 4 && k < 7)
            {
                // Both bounds scale with the take's peak: at 1.5 they are about 1.4955 and 6.0, so
                // a take above full scale is not pulled down to 1.0.
                const double expected =
                    std::clamp(cubicThrough(xs, ys, static_cast<double>(k)), hi, 4.0 * peak);
                EXPECT_NEAR(out[k], expected, 1e-6) << peak << " @" << k;
                EXPECT_NE(out[k], take[k]) << peak << " @" << k;
            }
            else
                EXPECT_EQ(out[k], take[k]) << peak << " @" << k;
        }
    }
}

TEST(ChunkPlan, OneChunkUpTo24SecondsThenTwentySecondChunksEvery18)
{
    // Positions count samples at 48 kHz: 1152000 is 24 s, 960000 is 20 s and 864000 is 18 s. An
    // empty take still gets one chunk at 0. A single sample past 24 s adds a second chunk, 288001
    // samples long.
    EXPECT_EQ(planChunks(0), std::vector<std::uint64_t>{0});
    EXPECT_EQ(planChunks(1152000), std::vector<std::uint64_t>{0});
    EXPECT_EQ(planChunks(1152001), (std::vector<std::uint64_t>{0, 864000}));

    std::vector<std::uint64_t> tenChunks;
    for (std::uint64_t i = 0; i < 10; ++i)
        tenChunks.push_back(i * 864000);
    // 180 s gives 1 + ceil(7680000 / 864000) = 10 chunks; the last starts at 7776000 and holds
    // 864000 samples.
    EXPECT_EQ(planChunks(8640000), tenChunks);

    // Every longer take: N = 1 + ceil((n - 960000) / 864000), last chunk (96000, 960000].
    for (std::uint64_t n = 1152001; n < 12000000; n += 77777)
    {
        const std::vector<std::uint64_t> starts = planChunks(n);
        // Adding 863999 before the integer division rounds the quotient up.
        EXPECT_EQ(starts.size(), 1 + (n - 960000 + 863999) / 864000) << n;
        const std::uint64_t last = n - starts.back();
        // The last chunk must outlast the 96000-sample overlap, or it would end while the chunk
        // before it is still fading out.
        EXPECT_GT(last, 96000u) << n;
        EXPECT_LE(last, 960000u) << n;
    }
}

TEST(ChunkPlan, CrossFadeWeightsSumToOneOverAnOverlap)
{
    // Outgoing chunk (960000 samples, followed by another) against the incoming one.
    for (std::uint64_t o = 0; o < 96000; ++o)
    {
        // Both weights belong to the same moment of the take: the incoming chunk starts 864000
        // samples later, so its sample o is sample 864000 + o of the outgoing one. The two flags
        // say whether a chunk comes before and whether one follows, and so switch the fade in and
        // the fade out.
        const float outgoing = chunkWeight(864000 + o, 960000, false, true);
        const float incoming = chunkWeight(o, 500000, true, false);
        ASSERT_NEAR(outgoing + incoming, 1.0f, 1e-6f) << o;
    }
    // Beside a neighbour the outermost samples weigh exactly 0, and the last sample before the
    // overlap still weighs 1. Without neighbours the edges keep full weight, so the start and end
    // of the take are not faded.
    EXPECT_EQ(chunkWeight(0, 500000, true, true), 0.0f);
    EXPECT_EQ(chunkWeight(959999, 960000, true, true), 0.0f);
    EXPECT_EQ(chunkWeight(864000 - 1, 960000, true, true), 1.0f);
    EXPECT_EQ(chunkWeight(0, 1152000, false, false), 1.0f);
    EXPECT_EQ(chunkWeight(1151999, 1152000, false, false), 1.0f);
}

TEST(ChunkJoin, OneChunkIsThePassItselfAndChunksJoinSeamlessly)
{
    // This is the longest take that stays in one chunk, so the result can be compared exactly,
    // with no cross-fade rounding.
    const std::vector<float> single = test_signals::noise(1152000, 0.1, 3);
    auto joined = joinRestoredChunks(single, scaledPass, [](float) { return true; });
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, scaledPass(single));

    // Three chunks of a pointwise pass: the cross-fades reproduce the pass everywhere.
    const std::vector<float> dry = test_signals::noise(2000000, 0.1, 4);
    std::vector<std::size_t> lengths;
    // Records lengths without a lock, so the passes must not overlap here; no in-flight count is
    // given in this call.
    auto recording = [&](const std::vector<float>& chunk)
    {
        lengths.push_back(chunk.size());
        return scaledPass(chunk);
    };
    joined = joinRestoredChunks(dry, recording, [](float) { return true; });
    ASSERT_TRUE(joined);
    // The chunks start at 0, 864000 and 1728000, which leaves 272000 samples for the last.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{960000, 960000, 2000000 - 1728000}));
    // The fade weights are floats whose sum can miss 1 by a rounding step, so the overlaps are
    // held to a bound, not to equality.
    EXPECT_LT(test_signals::maxAbsDifference(*joined, scaledPass(dry)), 1e-6);
}

TEST(ChunkJoin, ChunksRestoredAheadJoinExactlyAndReportInOrder)
{
    // 4000000 samples make 1 + ceil(3040000 / 864000) = 5 chunks, more than the three allowed at
    // once, so some have to wait for earlier ones.
    const std::vector<float> dry = test_signals::noise(4000000, 0.2, 5);
    std::vector<float> reportedOne, reportedThree;
    const auto one = joinRestoredChunks(dry, scaledPass,
                                        [&](float p)
                                        {
                                            reportedOne.push_back(p);
                                            return true;
                                        });
    const auto three = joinRestoredChunks(
        dry, scaledPass,
        [&](float p)
        {
            reportedThree.push_back(p);
            return true;
        },
        3);
    ASSERT_TRUE(one && three);
    EXPECT_EQ(*one, *three);
    // Progress follows the order of the chunks, not the order in which passes finish. The vectors
    // are filled without a lock, so the callback must not run on two threads at once.
    EXPECT_EQ(reportedOne, reportedThree);
    ASSERT_EQ(reportedOne.size(), 5u);
    // The five values are 0.05, 0.22, 0.39, 0.56 and 0.73. The join stays below 0.9, and the job
    // itself goes on to report 0.92 and 1.0.
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(reportedOne[i], 0.05f + 0.85f * static_cast<float>(i) / 5.0f);
}

TEST(RestoreJob, CancellationPoints)
{
    // One second is a single chunk, so the job reports 0.05 before the pass, 0.92 after it and 1.0
    // at the end.
    const std::vector<float> take = test_signals::voice(48000, 48000.0);
    const struct
    {
        const char* name;
        float refuseAt; // the progress value answered with false; 0 answers the first call
        bool expectResult;
        int expectPasses;
    } cases[] = {
        {"never", -1.0f, true, 1},
        {"first call", 0.0f, false, 0},
        {"only at 0.92", 0.92f, false, 1},
        {"only at 1.0", 1.0f, true, 1},
    };
    for (const auto& c : cases)
    {
        int passes = 0;
        std::vector<float> seen;
        auto pass = [&](const std::vector<float>& chunk)
        {
            ++passes;
            return chunk;
        };
        auto progress = [&](float p)
        {
            const bool first = seen.empty();
            seen.push_back(p);
            // Other refusals compare floats exactly, so the job has to report precisely 0.92f and
            // 1.0f for these cases to take effect.
            return c.refuseAt == 0.0f ? !first : p != c.refuseAt;
        };
        const std::vector<float> out = restoreVocalTakeWith(pass, take, 48000.0, progress, {});
        EXPECT_EQ(!out.empty(), c.expectResult) << c.name;
        EXPECT_EQ(passes, c.expectPasses) << c.name;
        // A refusal at 1.0 comes after the work is done, so the take is still returned and all
        // three values have been seen.
        if (c.expectResult)
        {
            EXPECT_EQ(out.size(), take.size()) << c.name;
            EXPECT_EQ(seen, (std::vector<float>{0.05f, 0.92f, 1.0f})) << c.name;
        }
    }
    // The callback is not optional: calling an empty std::function throws, and the job lets that
    // exception through.
    EXPECT_THROW(restoreVocalTakeWith(scaledPass, take, 48000.0, ProgressCallback{}, {}),
                 std::bad_function_call);
}

TEST(RestoreJob, AFailingChunkSurfacesItsErrorWhateverIsInFlight)
{
    // Three chunks. The failing chunk is still running or already failed when the next
    // progress call answers "cancel": its error passes through rather than an empty result.
    const std::vector<float> take = test_signals::noise(2000000, 0.1, 8);
    // The three chunks each take one progress call, which makes 0.92 the fourth call in the last
    // case.
    const struct
    {
        const char* name;
        int failingChunk;
        int refusedCall; // progress call (counting from 1) that answers false; 0 for none
        int inFlight;
    } cases[] = {
        {"first chunk, cancel at the second call, two at once", 0, 2, 2},
        {"second chunk, cancel at the third call, two at once", 1, 3, 2},
        {"first chunk, no cancel, two at once", 0, 0, 2},
        {"first chunk, cancel at the second call, one at a time", 0, 2, 1},
        {"last chunk, cancel at 0.92, two at once", 2, 4, 2},
    };
    for (const auto& c : cases)
    {
        // Atomic because two passes may run at once. The count follows the order in which passes
        // begin.
        std::atomic<int> calls{0};
        auto pass = [&](const std::vector<float>& chunk)
        {
            if (calls++ == c.failingChunk)
                throw std::runtime_error("model failed");
            return chunk;
        };
        int progressCalls = 0;
        // The count is 1 at the first call, so a refusedCall of 0 never matches and nothing is
        // refused.
        auto progress = [&](float) { return ++progressCalls != c.refusedCall; };
        // Stays empty if the job returns normally, so an empty result given in place of the error
        // fails the comparison below.
        std::string error;
        try
        {
            restoreVocalTakeWith(pass, take, 48000.0, progress, {}, c.inFlight);
        }
        catch (const std::runtime_error& e)
        {
            error = e.what();
        }
        EXPECT_EQ(error, "model failed") << c.name;
    }
}

TEST(ChunkJoin, AChunkOfTheWrongLengthIsRefusedWhateverIsInFlight)
{
    const std::vector<float> dry = test_signals::noise(2000000, 0.1, 9);
    for (const int inFlight : {1, 2, 3})
    {
        std::atomic<int> calls{0};
        auto shortSecond = [&](const std::vector<float>& chunk)
        {
            std::vector<float> out = chunk;
            // The second pass to begin returns one sample too few. The join must throw, not blend
            // chunks whose samples no longer line up with the plan.
            if (calls++ == 1)
                out.pop_back();
            return out;
        };
        EXPECT_THROW(joinRestoredChunks(dry, shortSecond, [](float) { return true; }, inFlight),
                     std::logic_error)
            << inFlight << " at once";
    }
}

TEST(RestoreJob, IdentityModelKeepsAnUnclippedVoice)
{
    VocalRestorer restorer(modelsDir + "/identity.onnx", 2);
    const std::vector<float> take = test_signals::voice(3 * 44100, 44100.0);
    std::vector<float> seen;
    const std::vector<float> out = restoreVocalTake(restorer, take, 44100.0,
                                                    [&](float p)
                                                    {
                                                        seen.push_back(p);
                                                        return true;
                                                    },
                                                    {});
    ASSERT_EQ(out.size(), 3u * 48000u);
    EXPECT_EQ(seen, (std::vector<float>{0.05f, 0.92f, 1.0f}));

    // The identity model and the repair stages give back the voice at its own level, less its
    // sub-60 Hz part and the blend's small changes.
    double inEnergy = 0.0, outEnergy = 0.0;
    const std::vector<float> dry = repairClipping(take);
    // Dividing by the sample rate turns the sums into energy over time. Without it the 48 kHz
    // output would read about 0.37 dB too high, merely for having more samples.
    for (float v : dry)
        inEnergy += static_cast<double>(v) * v / 44100.0;
    for (float v : out)
        outEnergy += static_cast<double>(v) * v / 48000.0;
    EXPECT_NEAR(10.0 * std::log10(outEnergy / inEnergy), 0.0, 1.0);
}

TEST(RestoreJob, ModelPassesRunningAtOnceJoinAsOneAtATime)
{
    VocalRestorer restorer(modelsDir + "/identity.onnx", 2);
    // 30 s is 1440000 samples and makes two chunks, so the limit of three at once exceeds the work
    // there is.
    const std::vector<float> dry = test_signals::voice(30 * 48000, 48000.0);
    // All passes share one restorer, so restoreChunk has to allow overlapping calls.
    const ChunkPass pass = [&](const std::vector<float>& chunk) { return restorer.restoreChunk(chunk); };
    const auto one = joinRestoredChunks(dry, pass, [](float) { return true; });
    const auto three = joinRestoredChunks(
        dry, pass, [](float) { return true; }, 3);
    ASSERT_TRUE(one && three);
    EXPECT_EQ(*one, *three);
}

TEST(RestoreJob, ChunksInFlightOnAnyPoolSizeJoinAsOneAtATime)
{
    // The U-Net stand-in with the blend: chunks running ahead share the pool, take turns at the
    // model and lend their share while they wait, on a pool of one thread as on a wide one.
    VocalRestorer restorer(modelsDir + "/unet.onnx", 2);
    // 50 s gives 1 + ceil(1440000 / 864000) = 3 chunks, so two at once leaves one waiting and
    // three at once starts them all.
    const std::vector<float> dry = test_signals::voice(50 * 48000, 48000.0, 7);
    const ChunkPass pass = [&](const std::vector<float>& chunk) { return restorer.restoreChunk(chunk); };
    const int saved = offlineThreadCount();
    setOfflineThreadCount(1);
    // The reference: a pool of one thread and no in-flight count.
    const auto alone = joinRestoredChunks(dry, pass, [](float) { return true; });
    ASSERT_TRUE(alone);
    const struct
    {
        int threads;
        int inFlight;
    } cases[] = {{1, 3}, {2, 2}, {6, 3}};
    for (const auto& c : cases)
    {
        setOfflineThreadCount(c.threads);
        const auto ahead = joinRestoredChunks(dry, pass, [](float) { return true; }, c.inFlight);
        ASSERT_TRUE(ahead) << c.threads << " threads";
        // Exact equality means that neither the pool size nor the overlap of passes may change
        // even the last bit of a sample.
        EXPECT_EQ(*ahead, *alone) << c.threads << " threads, " << c.inFlight << " at once";
    }
    setOfflineThreadCount(saved);
}

TEST(RestoreJob, StagesRunInOrderAgainstTheDeclippedDryTake)
{
    // A clipped take at 44.1 kHz and a pass that changes the sound.
    std::vector<float> take = test_signals::voice(3 * 44100, 44100.0);
    // The gain drives peaks into the clamp and leaves flat runs, which gives the clipping repair
    // something to redraw.
    for (auto& v : take)
        v = std::clamp(v * 4.0f, -1.0f, 1.0f);
    const TargetCurve curve = {{300.0, 1.0}, {6000.0, -2.0}};
    std::vector<float> seenChunk;
    auto pass = [&](const std::vector<float>& chunk)
    {
        // Both takes below fit in one chunk, so this holds the entire input of the pass.
        seenChunk = chunk;
        return scaledPass(chunk);
    };
    const std::vector<float> out = restoreVocalTakeWith(
        pass, take, 44100.0, [](float) { return true; }, curve);

    // Repair comes before resampling because interpolation would bend the flat runs, and a run is
    // only recognised while its samples stay within 0.0002 x peak.
    const std::vector<float> dry = resampleWindowedSinc(repairClipping(take), 44100.0, 48000.0);
    EXPECT_EQ(seenChunk, dry);
    std::vector<float> expected = scaledPass(dry);
    // Each stage compares against the dry take and works on the output of the stage before it. The
    // final check is exact, so the order and each argument here must match the job's own.
    expected = matchLevelEnvelope(dry, expected, 1.0, 0.4, 6.0);
    expected = restoreLowBand(dry, expected, 130.0, 230.0, 18.0);
    expected = matchLongTermSpectrum(dry, expected, 1.0, 6.0, curve);
    expected = restoreAmbience(dry, expected, 1.5, -20.0, -40.0);
    expected = matchSpectralDynamics(dry, expected, 1.0, 0.25, 8.0, 150.0, 16000.0, 12.0, 1024, 128, 0.0);
    expected = matchTransientDetail(dry, expected, 1.0, 9.0);
    EXPECT_EQ(out, expected);

    // At 48 kHz the dry take is the de-clipped take itself.
    std::vector<float> take48 = test_signals::voice(48000, 48000.0);
    for (auto& v : take48)
        v = std::clamp(v * 4.0f, -1.0f, 1.0f);
    restoreVocalTakeWith(pass, take48, 48000.0, [](float) { return true; }, {});
    EXPECT_EQ(seenChunk, repairClipping(take48));
    // Shows that this input really had runs to repair; otherwise the check above would also pass
    // with the repair left out.
    EXPECT_NE(seenChunk, take48);
}
