/*
 * Drives the processor's audio callback block by block and checks both the samples it returns and
 * the state it leaves behind. A test usually sets parameters and the scripted play head, may
 * publish a ramp take and force the take state, then processes a known signal and compares the
 * result with a value computed independently. Most samples are compared exactly, so the expected
 * values repeat the same float operations in the same order. Processors are not shared between
 * tests, and the trace tests run theirs in child processes.
 */
#include "callback_test_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
using ::testing::HasSubstr;
using ::testing::Not;

// Copies the channel into a vector so that whole channels can be compared with one EXPECT_EQ. The
// two pointers select the iterator-range constructor.
std::vector<float> channelOf(const juce::AudioBuffer<float>& buffer, int channel)
{
    return {buffer.getReadPointer(channel), buffer.getReadPointer(channel) + buffer.getNumSamples()};
}

// Mono mix of the test signal as the capture forms it: a float sum in channel order, divided.
float mixOfTestSignal(int channels, juce::int64 index)
{
    // Summing in float and in channel order matters: captures are compared with this value bit for
    // bit, and another order could round differently.
    float sum = 0.0f;
    for (int ch = 0; ch < channels; ++ch)
        sum += testSignal(ch, index);
    return sum / (float)std::max(channels, 1);
}

// ---------------------------------------------------------------------------------------------
// Play head

enum class HostClock
{
    // The processor is given a null play head, so the other settings of the scripted head play no
    // part.
    noPlayHead,
    noPosition,
    // The head answers but gives no sample position; the test also makes it report a stopped
    // transport, which must not prevent the capture.
    positionWithoutSampleTime,
    timelinePlaying,
    timelineStopped, // what JUCE's standalone device player reports
};

struct PlayHeadCase
{
    const char* name;
    HostClock clock;
    // True when the block position should come from the head, false when it should come from the
    // free-running clock.
    bool usesTimeline;
    // Whether turning "capture" on should start a take in the first block.
    bool captures;
};

// Empty on purpose: the fixture only carries the parameter, and each case builds its own processor
// in the test body.
class PlayHeadReading : public ::testing::TestWithParam<PlayHeadCase>
{
};

TEST_P(PlayHeadReading, PositionClockAndArming)
{
    const PlayHeadCase c = GetParam();
    TransparentProcessor t;
    auto& p = t.processor;
    // Far from the free clock, which stands at 1024 when the first block begins, so a position
    // taken from the wrong source cannot pass by accident.
    t.head.samplePosition = 96000;
    t.head.isPlaying = c.clock != HostClock::timelineStopped;
    t.head.hasPosition = c.clock != HostClock::noPosition;
    t.head.hasSampleTime = c.clock != HostClock::positionWithoutSampleTime;
    if (c.clock == HostClock::positionWithoutSampleTime)
        t.head.isPlaying = false; // ignored without a sample time
    if (c.clock == HostClock::noPlayHead)
        p.setPlayHead(nullptr);

    setPlainValue(p, "capture", 1.0f);
    for (int block = 0; block < 3; ++block)
    {
        // Read before processing, because the callback advances the clock by the block length.
        const juce::int64 clockBefore = p.freeRunningClock;
        // While playing, the scripted head moves on with each block, giving 96000, 96512 and
        // 97024. A stopped head stays at 96000, and without a timeline the position is the clock
        // as it was before the block.
        const juce::int64 expectedPosition =
            !c.usesTimeline ? clockBefore : (t.head.isPlaying ? 96000 + 512 * block : 96000);
        const auto input = makeTestInput(2, 512, block * 512);
        auto buffer = input;
        t.process(buffer);

        // The free clock runs in every case, also while a timeline supplies the position.
        EXPECT_EQ(p.freeRunningClock, clockBefore + 512);
        EXPECT_EQ(p.blockPosition.load(), expectedPosition);
        // The start is fixed by the first captured block; the later blocks only append.
        if (block == 0 && c.captures)
        {
            EXPECT_EQ(p.captureStart, expectedPosition);
        }
        EXPECT_EQ(p.takeState.load(), c.captures ? TakeState::capturing : TakeState::idle);
        EXPECT_EQ(p.captureWriteIndex.load(), c.captures ? 512 * (block + 1) : 0);
        EXPECT_EQ(channelOf(buffer, 0), channelOf(input, 0)); // nothing to play yet: input passes
    }
    // Holds for the stopped timeline too, where being armed does not lead to a capture.
    EXPECT_TRUE(p.armTraceLogged);
}

// Only a timeline that is present and stopped holds the capture back. Without a usable sample
// position the processor cannot wait for the transport, so the three rows on the free clock
// capture at once.
INSTANTIATE_TEST_SUITE_P(
    Hosts, PlayHeadReading,
    ::testing::Values(PlayHeadCase{"NoPlayHead", HostClock::noPlayHead, false, true},
                      PlayHeadCase{"NoPosition", HostClock::noPosition, false, true},
                      PlayHeadCase{"PositionWithoutSampleTime", HostClock::positionWithoutSampleTime, false,
                                   true},
                      PlayHeadCase{"TimelinePlaying", HostClock::timelinePlaying, true, true},
                      PlayHeadCase{"StandaloneStoppedTimeline", HostClock::timelineStopped, true, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---------------------------------------------------------------------------------------------
// Capture

struct CaptureLengthCase
{
    int channels;
    // Must be a multiple of 512, because the test feeds whole blocks up to this count and then
    // asserts that it was hit exactly.
    int samplesBeforeStop; // appended while playing
    int stopBlock;         // the block that sees the transport stopped is appended too
    int expectedState;
};

TEST(Capture, KeepsOnlyTakesLongerThanHalfASecondAndStoresTheChannelMean)
{
    // Pins the limit that the table below is built on; if minCaptureSeconds changes, this fails
    // first and the totals have to be worked out again.
    const int threshold = (int)(48000.0 * minCaptureSeconds);
    ASSERT_EQ(threshold, 24000);
    // 23552 is 46 blocks of 512. A last block of 448 gives 24000 samples, which is still too
    // short, and 449 gives 24001, the shortest take that is kept.
    const std::vector<CaptureLengthCase> cases{
        {2, 23552, 448, TakeState::idle},     // exactly 24000
        {2, 23552, 449, TakeState::captured}, // one more
        {1, 23552, 448, TakeState::idle},
        {1, 23552, 449, TakeState::captured},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << c.channels << " channels, " << c.samplesBeforeStop + c.stopBlock);
        TransparentProcessor t;
        auto& p = t.processor;
        setPlainValue(p, "capture", 1.0f);
        // Not zero, so that a captureStart left at its initial value or mixed up with the write
        // index would be noticed.
        t.head.samplePosition = 5000;
        juce::int64 index = 0;
        while (index < c.samplesBeforeStop)
        {
            t.processTestInput(c.channels, 512, index);
            index += 512;
        }
        ASSERT_EQ(index, c.samplesBeforeStop);
        EXPECT_EQ(p.takeState.load(), TakeState::capturing);
        EXPECT_FALSE(p.captureSpent.load());

        // The block that reports the stop is the one that ends the capture, so its samples count
        // towards the length.
        t.head.isPlaying = false;
        t.processTestInput(c.channels, c.stopBlock, index);

        const int total = c.samplesBeforeStop + c.stopBlock;
        EXPECT_EQ(p.takeState.load(), c.expectedState);
        // Spent is set whether the take was kept or rejected as too short.
        EXPECT_TRUE(p.captureSpent.load());
        EXPECT_EQ(p.captureWriteIndex.load(), total);
        EXPECT_EQ(p.captureStart, 5000);
        for (int i = 0; i < total; ++i)
            ASSERT_EQ(p.captureBuffer[(size_t)i], mixOfTestSignal(c.channels, i)) << i;
        // The slot after the last sample is still zero, so nothing was written beyond the reported
        // length.
        EXPECT_EQ(p.captureBuffer[(size_t)total], 0.0f);
    }
}

// With the right channel equal to the negated left, the mean is exactly 0 at each sample. The
// write index must still advance, since silence is captured like anything else.
TEST(Capture, OppositePhaseStereoCapturesSilence)
{
    TransparentProcessor t;
    setPlainValue(t.processor, "capture", 1.0f);
    for (int block = 0; block < 4; ++block)
    {
        auto buffer = makeTestInput(2, 512, block * 512);
        for (int i = 0; i < 512; ++i)
            buffer.setSample(1, i, -buffer.getSample(0, i));
        t.process(buffer);
    }
    ASSERT_EQ(t.processor.captureWriteIndex.load(), 2048);
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ(t.processor.captureBuffer[(size_t)i], 0.0f) << i;
}

// The size of the buffer decides when the capture ends, and the usual length rule then decides its
// fate: 25000 samples exceed 24000 and are kept, 20000 are not.
TEST(Capture, EndsInTheBlockThatFillsTheBuffer)
{
    for (const auto& [bufferSize, expectedState] :
         std::vector<std::pair<int, int>>{{25000, TakeState::captured}, {20000, TakeState::idle}})
    {
        SCOPED_TRACE(bufferSize);
        TransparentProcessor t;
        auto& p = t.processor;
        // Swapped in before "capture" is turned on, so the capture sees the small buffer from its
        // first block.
        p.captureBuffer.assign((size_t)bufferSize, 0.0f);
        setPlainValue(p, "capture", 1.0f);
        int blocks = 0;
        // Idle is both the expected end state of the short case and the state before the first
        // block; without the second condition that case would end before processing anything.
        while (p.takeState.load() != expectedState || blocks == 0)
        {
            // Turns a capture that never ends into a failure instead of an endless loop.
            ASSERT_LT(blocks, 100);
            t.processTestInput(2, 512, blocks * 512);
            ++blocks;
        }
        // For 25000 samples, 48 blocks make 24576 and the 49th fills the remaining 424. The
        // formula holds because neither size is a multiple of 512.
        EXPECT_EQ(blocks, bufferSize / 512 + 1); // the block that did not fit
        EXPECT_EQ(p.captureWriteIndex.load(), bufferSize);
        EXPECT_TRUE(p.captureSpent.load());
        // The part of the last block that still fitted was stored, right up to the final slot.
        EXPECT_EQ(p.captureBuffer.back(), mixOfTestSignal(2, bufferSize - 1));
    }
}

TEST(Capture, BufferAbsentBeforePrepareStartsNothing)
{
    // Built by hand and left unprepared, unlike TransparentProcessor, which has already processed
    // audio when a test receives it.
    MirelaneProcessor p;
    ScriptedPlayHead head;
    p.setPlayHead(&head);
    setPlainValue(p, "capture", 1.0f);
    auto buffer = makeTestInput(2, 256, 0);
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    EXPECT_EQ(p.takeState.load(), TakeState::idle);
    EXPECT_EQ(p.blockPosition.load(), 0);
    // The clock counts the block even though there is no buffer to capture into.
    EXPECT_EQ(p.freeRunningClock, 256);
}

// Turning "capture" on mid-stretch, a timeline jump, the spent flag, turning "capture" off.
TEST(Capture, ArmingCycleAppendsBlocksInArrivalOrder)
{
    TransparentProcessor t;
    auto& p = t.processor;
    std::vector<float> expected;
    // Takes the offset into the test signal, not the timeline position. The two are kept
    // different, so the check shows that blocks are stored as they arrive and not by where the
    // host says they are.
    const auto appendExpected = [&](int n, juce::int64 offset)
    {
        for (int i = 0; i < n; ++i)
            expected.push_back(mixOfTestSignal(2, offset + i));
    };

    // This block plays with "capture" off and moves the head from 1000 to 5096, which becomes the
    // start of the capture that follows.
    t.head.samplePosition = 1000;
    t.processTestInput(2, 4096, 0);
    EXPECT_EQ(p.takeState.load(), TakeState::idle);

    setPlainValue(p, "capture", 1.0f); // on in the middle of a playing stretch
    t.processTestInput(2, 4096, 10000);
    appendExpected(4096, 10000);
    EXPECT_EQ(p.takeState.load(), TakeState::capturing);
    EXPECT_EQ(p.captureStart, 5096);

    t.head.samplePosition = 900000; // the host loops or relocates: the capture goes on
    // Six blocks of 4096 bring the capture to 28672 samples, so that with the final 333 it is long
    // enough to be kept.
    for (int block = 0; block < 6; ++block)
    {
        t.processTestInput(2, 4096, 20000 + 4096 * block);
        appendExpected(4096, 20000 + 4096 * block);
    }
    EXPECT_EQ(p.takeState.load(), TakeState::capturing);

    t.head.isPlaying = false; // stop: this block is appended, then the capture ends
    t.processTestInput(2, 333, 70000);
    appendExpected(333, 70000);
    EXPECT_EQ(p.takeState.load(), TakeState::captured);
    EXPECT_TRUE(p.captureSpent.load());
    // Neither the jump to 900000 nor the stop changes the start recorded by the first block.
    EXPECT_EQ(p.captureStart, 5096);
    ASSERT_EQ(p.captureWriteIndex.load(), (int)expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), p.captureBuffer.begin()));
    // The parameter is still on here; it is the spent flag that disarms.
    EXPECT_FALSE(p.isCaptureArmed());

    // Spent: with "capture" still on, playing again starts nothing, even once the state allows.
    p.takeState.store(TakeState::idle);
    t.head.isPlaying = true;
    t.processTestInput(2, 512, 0);
    EXPECT_EQ(p.takeState.load(), TakeState::idle);
    EXPECT_TRUE(p.captureSpent.load());

    // The callback has to process a block with the parameter off. Switching it off and on between
    // two blocks would go unseen and leave the flag set.
    setPlainValue(p, "capture", 0.0f); // seen off: spent clears
    t.processTestInput(2, 512, 0);
    EXPECT_FALSE(p.captureSpent.load());
    EXPECT_EQ(p.takeState.load(), TakeState::idle);

    setPlainValue(p, "capture", 1.0f);
    t.processTestInput(2, 512, 80000);
    EXPECT_EQ(p.takeState.load(), TakeState::capturing);
    // The new capture writes from the beginning of the buffer again instead of continuing after
    // the earlier take.
    EXPECT_EQ(p.captureWriteIndex.load(), 512);

    setPlainValue(p, "capture", 0.0f); // off: this block is still appended, then the end
    t.processTestInput(2, 512, 80512);
    EXPECT_EQ(p.captureWriteIndex.load(), 1024);
    EXPECT_EQ(p.takeState.load(), TakeState::idle); // far too short
    // Ending through the parameter also marks the capture as spent; a further block with the
    // parameter off would clear it.
    EXPECT_TRUE(p.captureSpent.load());
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(p.captureBuffer[(size_t)i], mixOfTestSignal(2, 80000 + i)) << i;
}

// Starting a capture gives up the ready state. The two blocks make 1024 samples, too short to
// keep, so the state ends at idle and does not return to ready, and the input passes through in
// both blocks.
TEST(Capture, BlockThatEndsACaptureOfAReadyTakePlaysNoTake)
{
    TransparentProcessor t;
    auto& p = t.processor;
    p.publishTake(makeRampTake(100000, 0, false));
    p.takeState.store(TakeState::ready);
    setPlainValue(p, "capture", 1.0f);
    auto first = makeTestInput(2, 512, 0);
    t.process(first);
    EXPECT_EQ(p.takeState.load(), TakeState::capturing);
    EXPECT_EQ(channelOf(first, 0), channelOf(makeTestInput(2, 512, 0), 0));

    t.head.isPlaying = false;
    auto last = makeTestInput(2, 512, 512);
    t.process(last);
    EXPECT_EQ(p.takeState.load(), TakeState::idle);
    EXPECT_EQ(channelOf(last, 1), channelOf(makeTestInput(2, 512, 512), 1));
    EXPECT_FALSE(p.takeAudible.load());
}

// ---------------------------------------------------------------------------------------------
// Playback

TEST(Playback, FollowsTheTimelineAndStraddlesTheTakesEdges)
{
    TransparentProcessor t;
    auto& p = t.processor;
    const juce::int64 start = 10000;
    // The processor takes over the take, and the returned pointer is used to read the expected
    // samples.
    const Take* take = p.publishTake(makeRampTake(1000, start, false));
    p.takeState.store(TakeState::ready);

    // The first block enters the take at sample 500, the second (from 10012) lies fully inside,
    // and the third (from 10524) leaves it at sample 476. The last two lie beyond the end.
    t.head.samplePosition = 9500; // blocks straddle the start (10000) and the end (11000)
    for (int block = 0; block < 5; ++block)
    {
        // Read before processing, since the head moves on with the block.
        const juce::int64 position = t.head.samplePosition;
        const auto input = makeTestInput(2, 512, position);
        auto buffer = input;
        t.process(buffer);
        bool anyTake = false;
        for (int i = 0; i < 512; ++i)
        {
            // Index into the take; it is negative before the start, which is why it stays signed
            // until the range check has passed.
            const juce::int64 k = position + i - start;
            const bool inside = k >= 0 && k < 1000;
            anyTake |= inside;
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ(buffer.getSample(ch, i),
                          inside ? take->restored[(size_t)k] : input.getSample(ch, i))
                    << "block " << block << " sample " << i << " channel " << ch;
        }
        // One audible sample is enough: the first block holds only 12 samples of the take and
        // still reports it.
        EXPECT_EQ(p.takeAudible.load(), anyTake) << block;
    }
}

TEST(Playback, LoopsOnTheFreeClockWithoutATimeline)
{
    TransparentProcessor t;
    auto& p = t.processor;
    p.setPlayHead(nullptr);
    // The take's start of 123456 must have no influence here: without a timeline the sample is
    // chosen by the clock modulo the length. At clock 1024 playback begins at index 324 and wraps
    // after 376 samples.
    const Take* take = p.publishTake(makeRampTake(700, 123456, false));
    p.takeState.store(TakeState::ready);
    for (int block = 0; block < 4; ++block)
    {
        const juce::int64 clock = p.freeRunningClock;
        auto buffer = makeTestInput(1, 512, 0);
        t.process(buffer);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(buffer.getSample(0, i), take->restored[(size_t)((clock + i) % 700)])
                << block << " " << i;
        EXPECT_TRUE(p.takeAudible.load());
    }
}

struct RendersCase
{
    const char* name;
    // Whether the take carries the prepared voiced and finished versions besides the restored one.
    bool withRenders;
    bool micOn;
};

class PlaybackRenders : public ::testing::TestWithParam<RendersCase>
{
};

TEST_P(PlaybackRenders, ChoosesAndCrossFadesByMicAndFinish)
{
    const RendersCase c = GetParam();
    const float finish = 0.3f;
    TransparentProcessor t;
    auto& p = t.processor;
    setPlainValue(p, "mic", c.micOn ? 1.0f : 0.0f);
    setPlainValue(p, "finish", finish);
    // Jumps straight to the value. Otherwise the smoothing ramp would run through the first blocks
    // and the fixed mix below would not match.
    p.finishSmoothed.setCurrentAndTargetValue(finish);
    const Take* take = p.publishTake(makeRampTake(48000, 0, c.withRenders));
    p.takeState.store(TakeState::ready);

    for (int block = 0; block < 8; ++block)
    {
        auto buffer = makeTestInput(2, 512, 0);
        t.process(buffer);
        for (int i = 0; i < 512; ++i)
        {
            const size_t k = (size_t)(block * 512 + i);
            // The fallback when there are no renders: the restored samples alone, whatever
            // "finish" says.
            float expected = take->restored[k];
            if (c.withRenders)
                expected = c.micOn ? (1.0f - finish) * take->voiced[k] + finish * take->voicedFinished[k]
                                   : (1.0f - finish) * take->restored[k] + finish * take->finished[k];
            // Takes are mono, so both output channels must carry the same value.
            ASSERT_EQ(buffer.getSample(0, i), expected) << block << " " << i;
            ASSERT_EQ(buffer.getSample(1, i), expected) << block << " " << i;
        }
    }
}

// Mic on without renders is left out here, because that combination goes through the real-time
// convolution and cannot be predicted sample by sample; a separate test covers it.
INSTANTIATE_TEST_SUITE_P(Takes, PlaybackRenders,
                         ::testing::Values(RendersCase{"RendersMicOff", true, false},
                                           RendersCase{"RendersMicOnVoicingBypassed", true, true},
                                           RendersCase{"NoRendersFinishHasNoEffect", false, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Renders through the real-time voicing: returns channel 0 of several blocks of a take without
// renders, once the kernel is installed and the convolution's cross-fades are over.
std::vector<float> voicedPlaybackOfTakeWithoutRenders(float finish, bool restored)
{
    TransparentProcessor t;
    auto& p = t.processor;
    setPlainValue(p, "mic", 1.0f);
    setPlainValue(p, "finish", finish);
    setPlainValue(p, "restored", restored ? 1.0f : 0.0f);
    p.publishTake(makeRampTake(480000, 0, false));
    p.takeState.store(TakeState::ready);
    // The kernel is loaded in the background, so blocks are processed until its size shows up, for
    // at most 1000 attempts with a 1 ms sleep each.
    for (int attempt = 0; attempt < 1000 && p.voicingConvolution.getCurrentIRSize() != 4096; ++attempt)
    {
        // Rewinding keeps the take playing during the wait: 1000 blocks of 512 would be 512000
        // samples, more than the 480000 it holds.
        t.head.samplePosition = 0;
        t.processTestInput(2, 512, 0);
        juce::Thread::sleep(1);
    }
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(p.voicingConvolution.getCurrentIRSize(), 4096);
    // The 20 blocks feed 10240 samples, more than the kernel's 4096, so the number of waiting
    // blocks before them no longer shows in the convolution's output.
    for (int block = 0; block < 20; ++block) // past the engine cross-fade
    {
        t.head.samplePosition = 0;
        t.processTestInput(2, 512, 0);
    }
    std::vector<float> output;
    t.head.samplePosition = 20000;
    for (int block = 0; block < 4; ++block)
    {
        const auto buffer = t.processTestInput(2, 512, 20000 + block * 512);
        const auto samples = channelOf(buffer, 0);
        output.insert(output.end(), samples.begin(), samples.end());
    }
    return output;
}

TEST(Playback, TakeWithoutRendersIsVoicedInRealTimeWhenMicIsOn)
{
    // Far apart on purpose, so that any influence of "finish" would be clearly larger than the
    // tolerance.
    const auto voiced = voicedPlaybackOfTakeWithoutRenders(0.1f, true);
    const auto otherFinish = voicedPlaybackOfTakeWithoutRenders(0.9f, true);
    ASSERT_EQ(otherFinish.size(), voiced.size());
    for (size_t i = 0; i < voiced.size(); ++i) // "finish" has no effect
        ASSERT_NEAR(otherFinish[i], voiced[i], 1e-5f) << i;

    const auto take = makeRampTake(480000, 0, false);
    // The same 2048 samples that the helper recorded, from position 20000 up to but not including
    // 22048.
    const std::vector<float> dry(take->restored.begin() + 20000, take->restored.begin() + 22048);
    double difference = 0.0;
    // The largest deviation is what counts; a single clearly changed sample proves that the take
    // was not passed through dry.
    for (size_t i = 0; i < dry.size(); ++i)
        difference = std::max(difference, (double)std::abs(voiced[i] - dry[i]));
    EXPECT_GT(difference, 1e-3); // the voicing changed it

    // With "restored" off the input itself is voiced.
    const auto input = voicedPlaybackOfTakeWithoutRenders(0.1f, false);
    // The reference is now the test signal at the same offsets, because no take replaces the
    // input.
    double inputDifference = 0.0;
    for (int i = 0; i < 2048; ++i)
        inputDifference =
            std::max(inputDifference, (double)std::abs(input[(size_t)i] - testSignal(0, 20000 + i)));
    EXPECT_GT(inputDifference, 1e-3);
}

TEST(Playback, FinishMovesSmoothlyAndKeepsMovingWhileTheTakeIsSilent)
{
    TransparentProcessor t;
    auto& p = t.processor;
    setPlainValue(p, "finish", 0.0f);
    // Places the smoother at 0 without a ramp, so the later change to 1 starts from a known value.
    p.finishSmoothed.setCurrentAndTargetValue(0.0f);
    const Take* take = p.publishTake(makeRampTake(48000, 0, true));
    p.takeState.store(TakeState::ready);

    setPlainValue(p, "finish", 1.0f);
    t.head.isPlaying = false;
    // 1000 of the ramp's 1440 steps (0.03 s at 48000 Hz) pass here, so 440 remain when the take
    // becomes audible.
    t.processTestInput(2, 1000, 0); // the take is silent: the ramp still advances 1000 steps
    t.head.isPlaying = true;
    t.head.samplePosition = 0;
    auto buffer = makeTestInput(2, 1024, 0);
    t.process(buffer);

    // An independent smoother with the same rate, length and target. After the skip its first
    // value is 1001/1440, about 0.695, and it reaches 1 at sample 439 of the block.
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> reference(0.0f);
    reference.reset(48000.0, 0.03);
    reference.setTargetValue(1.0f);
    reference.skip(1000);
    for (int i = 0; i < 1024; ++i)
    {
        const float f = reference.getNextValue();
        const float expected = (1.0f - f) * take->restored[(size_t)i] + f * take->finished[(size_t)i];
        ASSERT_EQ(buffer.getSample(0, i), expected) << i;
    }
    EXPECT_EQ(buffer.getSample(0, 1023), take->finished[1023]); // ramp of 1440 steps is over
}

struct PlaysCase
{
    const char* name;
    // Added to the 48000 Hz host rate to give the take's own rate.
    double rateOffset;
    int state;
    // The "restored" parameter.
    bool restoredOn;
    bool playing;
    bool plays;
};

class PlaybackConditions : public ::testing::TestWithParam<PlaysCase>
{
};

// A block that does not play the take must return the input unchanged, so each case compares a
// whole channel with one or the other.
TEST_P(PlaybackConditions, TakePlaysOnlyWhenReadyEnabledPlayingAndAtTheHostRate)
{
    const PlaysCase c = GetParam();
    TransparentProcessor t;
    auto& p = t.processor;
    const Take* take = p.publishTake(makeRampTake(10000, 0, false, 48000.0 + c.rateOffset));
    p.takeState.store(c.state);
    setPlainValue(p, "restored", c.restoredOn ? 1.0f : 0.0f);
    t.head.isPlaying = c.playing;
    // Well inside the 10000-sample take, so its edges cannot be the reason for silence. The input
    // uses offset 0, which keeps the two signals apart.
    t.head.samplePosition = 2000;

    const auto input = makeTestInput(2, 512, 0);
    auto buffer = input;
    t.process(buffer);
    const std::vector<float> played(take->restored.begin() + 2000, take->restored.begin() + 2512);
    EXPECT_EQ(channelOf(buffer, 1), c.plays ? played : channelOf(input, 1));
    EXPECT_EQ(p.takeAudible.load(), c.plays);
}

// Each row differs from the first in one condition, so a failure points to its cause. The rate may
// be off by less than 1 Hz: 47999.001 still plays, 47999 does not. The "Restoring" row uses the
// captured state.
INSTANTIATE_TEST_SUITE_P(
    Takes, PlaybackConditions,
    ::testing::Values(PlaysCase{"Ready", 0.0, TakeState::ready, true, true, true},
                      PlaysCase{"RateHalfHertzAbove", 0.5, TakeState::ready, true, true, true},
                      PlaysCase{"RateJustUnderOneHertzBelow", -0.999, TakeState::ready, true, true, true},
                      PlaysCase{"RateOneHertzAbove", 1.0, TakeState::ready, true, true, false},
                      PlaysCase{"RateOneHertzBelow", -1.0, TakeState::ready, true, true, false},
                      PlaysCase{"Rate44100", -3900.0, TakeState::ready, true, true, false},
                      PlaysCase{"RestoredOff", 0.0, TakeState::ready, false, true, false},
                      PlaysCase{"StandaloneStoppedTimeline", 0.0, TakeState::ready, true, false, false},
                      PlaysCase{"Idle", 0.0, TakeState::idle, true, true, false},
                      PlaysCase{"Restoring", 0.0, TakeState::captured, true, true, false},
                      PlaysCase{"Failed", 0.0, TakeState::failed, true, true, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Playback, NextBlockPlaysANewlyPublishedTake)
{
    TransparentProcessor t;
    auto& p = t.processor;
    const Take* first = p.publishTake(makeRampTake(4096, 0, false));
    p.takeState.store(TakeState::ready);
    auto buffer = makeTestInput(2, 512, 0);
    t.process(buffer);
    EXPECT_EQ(buffer.getSample(0, 100), first->restored[100]);

    // Has renders, unlike the first take, so the second block also shows that the choice of
    // version follows the new take.
    auto replacement = makeRampTake(4096, 0, true);
    const Take* second = p.publishTake(std::move(replacement));
    buffer = makeTestInput(2, 512, 0);
    t.process(buffer);
    // "finish" is not set in this test, so the expected mix relies on its value of 0.5. The index
    // is 512 because the first block moved the head on.
    const float f = 0.5f;
    EXPECT_EQ(buffer.getSample(0, 0), (1.0f - f) * second->restored[512] + f * second->finished[512]);
    // The audio thread could still be reading the old take, so publishing a new one must not free
    // it at once.
    EXPECT_EQ(first->restored.size(), 4096u); // the superseded take is still alive
}

// ---------------------------------------------------------------------------------------------
// Output gain

TEST(OutputGain, FadesInAfterTheFirstPrepareAndFollowsOut)
{
    // Built by hand, because TransparentProcessor has already gone through the fade-in that is
    // measured here.
    MirelaneProcessor p;
    ScriptedPlayHead head;
    head.isPlaying = false;
    p.setPlayHead(&head);
    setPlainValue(p, "mic", 0.0f);
    setPlainValue(p, "iron", 0.0f);
    p.prepareToPlay(48000.0, 2048);
    // Removes the remaining ramp of this stage; together with the bypassed voicing it leaves the
    // output gain as the only thing that shapes the signal.
    p.ironSmoothed.setCurrentAndTargetValue(0.0);
    settleVoicingBypassed(p);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, 2048);
    // A constant input makes each output sample the gain at that moment times a known value.
    const auto runConstant = [&](float value)
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), value, 2048);
        p.processBlock(buffer, midi);
    };

    runConstant(0.5f);
    // 0.02 s at 48000 Hz. The first sample already has one step of gain, 1/960, and full gain is
    // reached at index 959.
    const int rampSteps = 960; // 0.02 s
    for (int i = 0; i < 2048; ++i)
    {
        const float gain = std::min(1.0f, (float)(i + 1) / (float)rampSteps);
        ASSERT_NEAR(buffer.getSample(0, i), 0.5f * gain, 2e-5f) << i;
    }
    EXPECT_EQ(buffer.getSample(1, 2047), 0.5f);

    // A later prepare keeps the gain where it is: no second fade.
    p.prepareToPlay(48000.0, 2048);
    p.ironSmoothed.setCurrentAndTargetValue(0.0);
    settleVoicingBypassed(p);
    runConstant(0.5f);
    // Already full at the first sample; a restarted fade would give about 0.0005 here.
    EXPECT_EQ(buffer.getSample(0, 0), 0.5f);

    setPlainValue(p, "out", -12.0f);
    runConstant(0.5f);
    // Decibels to a factor: -12 dB is 10 to the power -0.6, about 0.251, so 0.5 comes out near
    // 0.126.
    const float target = std::pow(10.0f, -12.0f * 0.05f);
    // The first sample is still above the target, which shows that the change is ramped and not
    // applied at once.
    EXPECT_GT(buffer.getSample(0, 0), 0.5f * target);
    EXPECT_NEAR(buffer.getSample(0, 2047), 0.5f * target, 1e-6f);
    // The first block contains the ramp and the second starts with the gain settled, so an early
    // sample can be checked. 0.05 times 3.98 gives about 0.199.
    setPlainValue(p, "out", 12.0f);
    runConstant(0.05f);
    runConstant(0.05f);
    EXPECT_NEAR(buffer.getSample(1, 100), 0.05f * std::pow(10.0f, 0.6f), 1e-6f);
}

// ---------------------------------------------------------------------------------------------
// Level peaks

TEST(LevelPeaks, OnePeakPerIntervalOfTheFinalOutput)
{
    TransparentProcessor t;
    auto& p = t.processor;
    // Processing before the test body has left a partial interval and maybe waiting peaks.
    // Clearing both aligns the first interval with the first sample collected below.
    p.peakCounter = 0;
    p.runningPeak = 0.0f;
    float drained[64];
    while (p.popLevelPeaks(drained) > 0)
    {
    }
    ASSERT_EQ(p.samplesPerPeak, 1066);

    std::vector<float> magnitude;
    std::vector<float> peaks;
    bool sawEmptyBlock = false, sawPeakBlock = false;
    for (int block = 0; block < 40; ++block)
    {
        auto buffer = makeTestInput(2, 512, block * 512);
        buffer.applyGain(1, 0, 512, 1.5f); // the louder channel sets the peak
        t.process(buffer);
        // Taken from the buffer after processing, since the meter measures the output and not the
        // input.
        for (int i = 0; i < 512; ++i)
            magnitude.push_back(std::max(std::abs(buffer.getSample(0, i)), std::abs(buffer.getSample(1, i))));
        float got[64];
        const int m = p.popLevelPeaks(got);
        // A block of 512 is shorter than the interval of 1066, so it can complete one peak at
        // most.
        ASSERT_LE(m, 1);
        (m == 0 ? sawEmptyBlock : sawPeakBlock) = true;
        peaks.insert(peaks.end(), got, got + m);
    }
    EXPECT_TRUE(sawEmptyBlock);
    EXPECT_TRUE(sawPeakBlock);
    // 20480 samples make 19 whole intervals; the remaining 226 have not produced a peak yet.
    ASSERT_EQ(peaks.size(), (size_t)(40 * 512 / 1066));
    // Peak k covers samples k * 1066 up to (k + 1) * 1066, regardless of where the block
    // boundaries fall.
    for (size_t k = 0; k < peaks.size(); ++k)
        EXPECT_EQ(peaks[k], *std::max_element(magnitude.begin() + (long)(k * 1066),
                                              magnitude.begin() + (long)((k + 1) * 1066)))
            << k;
}

TEST(LevelPeaks, MatchTheSampleBySampleMaximumWhateverTheBlocks)
{
    struct Case
    {
        int channels;
        int block;
        int samplesPerPeak;
    };
    // Every block stays well under the FIFO's 511 waiting peaks.
    for (const Case c : {Case{1, 1, 5}, Case{2, 7, 5}, Case{2, 64, 64}, Case{1, 333, 64}, Case{2, 512, 1066},
                         Case{2, 3, 1}, Case{1, 1000, 3}})
    {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, blocks of " + std::to_string(c.block) +
                     ", peaks every " + std::to_string(c.samplesPerPeak));
        TransparentProcessor t;
        auto& p = t.processor;
        float drained[64];
        while (p.popLevelPeaks(drained) > 0)
        {
        }
        // Replaces the usual interval to suit the case; counter and running peak restart with it
        // so that they match the reference below.
        p.samplesPerPeak = c.samplesPerPeak;
        p.peakCounter = 0;
        p.runningPeak = 0.0f;

        // Direct form of the meter, fed the output sample by sample: NaN samples never win.
        std::vector<float> expected, got;
        int counter = 0;
        float running = 0.0f;
        std::mt19937 random(11);
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        // At least 2400 samples in each case: 2401 blocks of one sample, or 3 blocks of 1000.
        for (int block = 0; block < 2400 / c.block + 1; ++block)
        {
            juce::AudioBuffer<float> buffer(c.channels, c.block);
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < c.block; ++i)
                {
                    const int at = block * c.block + i;
                    // The scale climbs from 1 to about 11.7 over 97 samples and starts again, so
                    // the loudest sample falls at changing places within the intervals.
                    float x = level(random) * (1.0f + (float)(at % 97) / 9.0f);
                    // The two channels get their NaN at neighbouring samples, never at the same
                    // one, so in stereo the other channel still has to be counted.
                    if (at % 13 == 5 + ch)
                        x = std::numeric_limits<float>::quiet_NaN();
                    buffer.setSample(ch, i, x);
                }
            t.process(buffer);
            for (int i = 0; i < c.block; ++i)
            {
                float a = 0.0f;
                // The order of the arguments matters: std::max returns its first argument when the
                // comparison with NaN is false, so the value found so far survives.
                for (int ch = 0; ch < c.channels; ++ch)
                    a = std::max(a, std::abs(buffer.getSample(ch, i)));
                running = std::max(running, a);
                if (++counter >= c.samplesPerPeak)
                {
                    expected.push_back(running);
                    counter = 0;
                    running = 0.0f;
                }
            }
            // Emptied after every block, because peaks that find the FIFO full are lost and the
            // two lists would no longer line up.
            float peaks[64];
            for (int m = p.popLevelPeaks(peaks); m > 0; m = p.popLevelPeaks(peaks))
                got.insert(got.end(), peaks, peaks + m);
        }
        ASSERT_EQ(got.size(), expected.size());
        for (size_t k = 0; k < got.size(); ++k)
        {
            ASSERT_TRUE(std::isfinite(got[k])) << k;
            ASSERT_EQ(got[k], expected[k]) << k;
        }
        // The unfinished interval must carry over as well. With blocks of 333 and an interval of
        // 64, 2664 samples leave 40 after 41 peaks.
        EXPECT_EQ(p.peakCounter, counter);
        EXPECT_EQ(p.runningPeak, running);
    }
}

TEST(LevelPeaks, FullFifoDropsNewPeaksAndPopMovesAtMostSixtyFour)
{
    TransparentProcessor t;
    auto& p = t.processor;
    float scratch[64];
    while (p.popLevelPeaks(scratch) > 0)
    {
    }
    // Filled with a value that no peak can have, so a write by the empty pop would be seen.
    float untouched[64];
    std::fill(std::begin(untouched), std::end(untouched), -7.0f);
    EXPECT_EQ(p.popLevelPeaks(untouched), 0);
    EXPECT_EQ(untouched[0], -7.0f);

    // One peak per sample, so the single block of 600 offers more than the FIFO can hold.
    p.samplesPerPeak = 1;
    p.peakCounter = 0;
    auto buffer = makeTestInput(1, 600, 0);
    t.process(buffer);

    std::vector<float> popped;
    std::vector<int> counts;
    for (;;)
    {
        float got[64];
        const int m = p.popLevelPeaks(got);
        if (m == 0)
            break;
        counts.push_back(m);
        popped.insert(popped.end(), got, got + m);
    }
    ASSERT_EQ(popped.size(), 511u); // one slot stays free
    EXPECT_EQ(counts.front(), 64);
    // 511 peaks leave in seven full batches of 64 and a last one of 63.
    EXPECT_EQ(counts.back(), 511 % 64);
    // The peaks that remain are those of the first 511 samples, in order: the 89 that came last
    // were dropped, not the oldest.
    for (size_t i = 0; i < popped.size(); ++i)
        ASSERT_EQ(popped[i], std::abs(buffer.getSample(0, (int)i))) << i;
}

// ---------------------------------------------------------------------------------------------
// Trace lines: the switch is read once per process, so each case runs in a child process.

class CallbackTrace : public TraceSwitchTest
{
  protected:
    // Arms while stopped, captures on the timeline, re-arms and captures on the free clock.
    static void runArmingScript()
    {
        TransparentProcessor t;
        auto& p = t.processor;
        // Armed but stopped: this block writes the "armed" line and starts no capture, and the
        // head stays at 4800, where the next block begins the first one.
        t.head.isPlaying = false;
        t.head.samplePosition = 4800;
        setPlainValue(p, "capture", 1.0f);
        t.processTestInput(2, 256, 0);
        t.head.isPlaying = true;
        t.processTestInput(2, 256, 0);
        setPlainValue(p, "capture", 0.0f);
        t.processTestInput(2, 256, 0); // ends the capture
        t.processTestInput(2, 256, 0); // sees "capture" off: no longer spent
        // From here on the position comes from the free clock, so the second capture starts
        // without any transport.
        p.setPlayHead(nullptr);
        setPlainValue(p, "capture", 1.0f);
        // Read before the block, so it equals the position at which the capture starts.
        const juce::int64 clock = p.freeRunningClock;
        t.processTestInput(2, 256, 0);
        std::fprintf(stderr, "clock=%lld\n", (long long)clock);
    }
};

// The expected text is one continuous piece, so an additional line anywhere between these would
// fail. The second arming is not logged; only its capture start is.
TEST_F(CallbackTrace, ArmedOnceAndEveryCaptureStartWhenTracing)
{
    // Set before the child process starts, because the switch is read there once and then kept.
    setenv("MIRELANE_TRACE", "yes", 1);
    // Free clock at the last block: 1024 (fade-in block) + 4 blocks of 256.
    EXPECT_EXIT(
        {
            runArmingScript();
            std::fflush(stderr);
            std::_Exit(0); // skip static teardown while JUCE is still initialised
        },
        ::testing::ExitedWithCode(0),
        HasSubstr("[mirelane] armed: playing=0 timeline=1 state=0 buffer=8640000 spent=0\n"
                  "[mirelane] capture: start at 4800 (host timeline)\n"
                  "[mirelane] capture: start at 2048 (free clock)\n"
                  "clock=2048\n"));
}

// The script still prints its own clock line, so the check looks for the trace prefix and not for
// empty output.
TEST_F(CallbackTrace, SilentWhenTracingIsOff)
{
    setenv("MIRELANE_TRACE", "", 1);
    EXPECT_EXIT(
        {
            runArmingScript();
            std::fflush(stderr);
            std::_Exit(0); // skip static teardown while JUCE is still initialised
        },
        ::testing::ExitedWithCode(0), Not(HasSubstr("[mirelane]")));
}
} // namespace
