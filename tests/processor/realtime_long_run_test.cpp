// Long randomised sessions on a thread of their own, as a host's audio thread: parameter
// automation, transport starts and stops, timeline jumps, captures, takes published from another
// thread and blocks of any size up to the declared maximum. Inside processBlock nothing is
// allocated, no call can block, and every output sample is finite.
#include "allocation_guard.h"
#include "blocking_call_guard.h"
#include "callback_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Session
{
    double rate;
    int declaredMaximum;
    int blocks;
    unsigned seed;
};

struct Findings
{
    long allocations = 0;
    long blockingCalls = 0;
    long nonFinite = 0;
    long blocksWithTake = 0;
    long capturesEnded = 0;
    std::string firstNonFinite;
};

// Takes made up front (allocating is the publisher's business, not the audio thread's): some
// with renders, some without, some at another rate, placed around the timeline the session uses.
std::vector<std::unique_ptr<Take>> makeTakes(double rate, std::mt19937& random, int count)
{
    std::vector<std::unique_ptr<Take>> takes;
    for (int i = 0; i < count; ++i)
    {
        const size_t length = 1 + random() % size_t(rate * 3.0);
        const double takeRate = i % 5 == 4 ? rate + 1.0 : rate;
        takes.push_back(makeRampTake(length, juce::int64(random() % 400000) - 50000, i % 3 != 0, takeRate));
    }
    return takes;
}

// A host's automation of one parameter before a block, as JUCE's VST3 client delivers it.
void automate(juce::RangedAudioParameter& parameter, float normalised)
{
    parameter.setValue(normalised);
    parameter.sendValueChangedMessageToListeners(normalised);
}

Findings runSession(const Session& session)
{
    Findings found;
    std::mt19937 random(session.seed);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); };

    MirelaneProcessor processor;
    processor.stopThread(5000); // the session plays the worker's part itself
    ScriptedPlayHead head;
    processor.setPlayHead(&head);
    processor.prepareToPlay(session.rate, session.declaredMaximum);
    // A shorter capture buffer, so captures fill it now and then.
    processor.captureBuffer.assign(size_t(session.rate * 4.0), 0.0f);

    std::vector<std::unique_ptr<Take>> pending = makeTakes(session.rate, random, 40);
    // One take is there from the start (whenever the publisher gets its turn), one that plays
    // around position 0 at the host's rate.
    processor.publishTake(makeRampTake(size_t(session.rate), 0, true, session.rate));
    processor.takeState.store(TakeState::ready);
    std::atomic<size_t> published{0};
    std::atomic<bool> audioDone{false};
    std::thread publisher(
        [&]
        {
            std::mt19937 own(session.seed + 1);
            for (auto& take : pending)
            {
                if (audioDone.load())
                    break;
                processor.publishTake(std::move(take));
                published.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200 + own() % 3000));
            }
        });

    juce::RangedAudioParameter* automated[] = {
        processor.parameters.getParameter("mic"),    processor.parameters.getParameter("iron"),
        processor.parameters.getParameter("out"),    processor.parameters.getParameter("restored"),
        processor.parameters.getParameter("finish"), processor.parameters.getParameter("capture"),
        processor.parameters.getParameter("distance")};

    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(2, session.declaredMaximum);
            juce::MidiBuffer midi;
            juce::int64 inputClock = 0;
            int previousState = TakeState::idle;
            for (int block = 0; block < session.blocks; ++block)
            {
                // Outside the counted call: what the host and the other threads do between blocks.
                if (random() % 8 == 0) // automation, as a host sets parameters before a block
                    automate(*automated[random() % std::size(automated)], float(uniform(0.0, 1.0)));
                if (random() % 40 == 0)
                    head.isPlaying = !head.isPlaying;
                if (random() % 60 == 0) // a jump: loop back, relocate, or before the timeline's start
                    head.samplePosition = juce::int64(uniform(-100000.0, 450000.0));
                if (random() % 150 == 0)
                    head.hasPosition = !head.hasPosition;
                if (random() % 150 == 0)
                    head.hasSampleTime = !head.hasSampleTime;
                const int state = processor.takeState.load();
                if (previousState == TakeState::capturing && state != TakeState::capturing)
                    ++found.capturesEnded;
                previousState = state;
                if (state == TakeState::captured) // the worker's answer, without the work
                {
                    processor.takeState.store(random() % 4 == 0 ? TakeState::failed : TakeState::ready);
                }
                else if (state != TakeState::capturing && random() % 200 == 0)
                    processor.takeState.store(TakeState::ready);
                if (processor.captureSpent.load() && random() % 4 == 0) // the processor's timer
                    automate(*automated[5], 0.0f);

                const int n = std::min(session.declaredMaximum,
                                       1 + int(random() % unsigned(random() % 4 == 0 ? session.declaredMaximum : 512)));
                buffer.setSize(2, n, false, false, true);
                const int kind = int(random() % 10);
                for (int ch = 0; ch < 2; ++ch)
                {
                    float* x = buffer.getWritePointer(ch);
                    for (int i = 0; i < n; ++i)
                        x[i] = kind == 0   ? 0.0f
                               : kind == 1 ? (((inputClock + i) / 50) % 2 ? 1.0f : -1.0f)
                               : kind == 2 ? 1.0e-39f
                                           : testSignal(ch, inputClock + i);
                }
                inputClock += n;

                {
                    const ScopedAllocationCounter allocations;
                    const ScopedBlockingCallCounter blockingCalls;
                    processor.processBlock(buffer, midi);
                    found.allocations += allocations.count();
                    found.blockingCalls += blockingCalls.count();
                }

                found.blocksWithTake += processor.takeAudible.load() ? 1 : 0;
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < n; ++i)
                        if (!std::isfinite(buffer.getSample(ch, i)) && found.nonFinite++ == 0)
                            found.firstNonFinite = "block " + std::to_string(block) + " sample " + std::to_string(i);
                if (head.isPlaying && head.hasPosition && head.hasSampleTime)
                    head.samplePosition += n;
            }
            audioDone.store(true);
        });
    audio.join();
    publisher.join();
    EXPECT_GT(published.load(), 0u);
    return found;
}
} // namespace

TEST(RealtimeLongRun, RandomisedSessionsNeitherAllocateNorBlockAndStayFinite)
{
    const Session sessions[] = {
        {48000.0, 512, 6000, 1u},
        {44100.0, 2048, 3000, 2u},
        {96000.0, 4096, 3000, 6u},
        {48000.0, 1, 20000, 4u},
        {88200.0, 8192, 1200, 5u},
    };
    long blocksWithTake = 0, capturesEnded = 0;
    for (const Session& session : sessions)
    {
        const Findings found = runSession(session);
        const std::string where = "at " + std::to_string(session.rate) + " Hz, maximum " +
                                  std::to_string(session.declaredMaximum) + ", seed " + std::to_string(session.seed);
        EXPECT_EQ(found.allocations, 0) << where;
        if (ScopedBlockingCallCounter::available())
        {
            EXPECT_EQ(found.blockingCalls, 0) << where;
        }
        EXPECT_EQ(found.nonFinite, 0) << where << ", first at " << found.firstNonFinite;
        blocksWithTake += found.blocksWithTake;
        capturesEnded += found.capturesEnded;
    }
    // The sessions did what they are for: takes played and captures ended.
    EXPECT_GT(blocksWithTake, 0);
    EXPECT_GT(capturesEnded, 0);
}

// The counter itself: a lock, a wait and a sleep on the armed thread count; try-locks and other
// threads do not.
TEST(RealtimeLongRun, BlockingCallCounterSeesLocksWaitsAndSleepsOfItsThreadOnly)
{
    if (!ScopedBlockingCallCounter::available())
        GTEST_SKIP() << "the sanitizer owns the blocking calls";
    std::mutex m;
    std::condition_variable cv;
    long tryLockOnly = -1, blocking = -1;
    std::thread armed(
        [&]
        {
            const ScopedBlockingCallCounter counter;
            if (m.try_lock())
                m.unlock();
            tryLockOnly = counter.count();
            {
                std::unique_lock<std::mutex> hold(m);
                cv.wait_for(hold, std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(10));
            blocking = counter.count();
        });
    for (int i = 0; i < 100; ++i)
    {
        const std::lock_guard<std::mutex> other(m);
    }
    armed.join();
    EXPECT_EQ(tryLockOnly, 0);
    EXPECT_GE(blocking, 3);
}

// A host that sends a NaN or an infinity once (a broken plug-in before this one, a glitching
// driver): the iron stage turns it into silence instead of keeping it in its circuit and
// filters, so everything after that block is finite again; with iron engaged even that block is.
TEST(RealtimeLongRun, ANonFiniteInputIsForgottenAfterItsBlock)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf})
        for (const float iron : {0.0f, 0.5f, 1.0f})
            for (const float mic : {0.0f, 1.0f})
            {
                TransparentProcessor t(512);
                setPlainValue(t.processor, "iron", iron);
                setPlainValue(t.processor, "mic", mic);
                t.head.isPlaying = false;
                const std::string where = "value " + std::to_string(bad) + ", iron " + std::to_string(iron) +
                                          ", mic " + std::to_string(mic);

                auto first = makeTestInput(2, 512, 0);
                for (int i = 100; i < 140; ++i)
                    first.setSample(0, i, bad);
                first.setSample(1, 200, bad);
                t.process(first);
                if (iron > 0.0f)
                {
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < 512; ++i)
                            ASSERT_TRUE(std::isfinite(first.getSample(ch, i))) << where << " at " << i;
                }

                // The real-time voicing carries the value through its kernel's length, never further.
                long nonFinite = 0;
                for (int block = 1; block <= 40; ++block)
                {
                    auto later = t.processTestInput(2, 512, 512 * block);
                    if (iron > 0.0f || block > 10)
                    {
                        for (int ch = 0; ch < 2; ++ch)
                            for (int i = 0; i < 512; ++i)
                                nonFinite += std::isfinite(later.getSample(ch, i)) ? 0 : 1;
                    }
                }
                EXPECT_EQ(nonFinite, 0) << where;
            }
}
