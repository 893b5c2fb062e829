/*
 * Pins down how takes pass between threads and how capture is switched off once spent. publishTake
 * moves a take into publishedTakes and points currentTake at it; readers load that pointer without
 * the lock, so an older take must stay alive and unchanged after newer ones arrive. State flags
 * can be stored in a callback that runs under takeLock. The capture tests combine the "capture"
 * parameter with captureSpent, which the timer reads but leaves as it is.
 */
#include "processor/mirelane_processor.h"
#include "processor_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// Fills every sample with one value, so a test can recognise a take, or a mix of two, from its
// contents.
std::unique_ptr<Take> makeTake(float value, size_t length, juce::int64 start = 0)
{
    auto take = std::make_unique<Take>();
    take->restored.assign(length, value);
    take->timelineStart = start;
    return take;
}

TEST(Take, StartsEmptyAtFortyEightKilohertz)
{
    const Take take;
    EXPECT_TRUE(take.restored.empty());
    EXPECT_TRUE(take.voiced.empty());
    EXPECT_TRUE(take.finished.empty());
    EXPECT_TRUE(take.voicedFinished.empty());
    EXPECT_EQ(take.timelineStart, 0);
    EXPECT_EQ(take.sampleRate, 48000.0);
    EXPECT_TRUE(take.name.isEmpty());
    EXPECT_FALSE(take.hasRenders());
}

TEST(TakeState, ValuesAndStartingState)
{
    // The numbers are fixed in ascending order, and a range check from idle to failed relies on
    // that.
    EXPECT_EQ(TakeState::idle, 0);
    EXPECT_EQ(TakeState::capturing, 1);
    EXPECT_EQ(TakeState::captured, 2);
    EXPECT_EQ(TakeState::ready, 3);
    EXPECT_EQ(TakeState::failed, 4);

    MirelaneProcessor processor;
    EXPECT_EQ(processor.takeState.load(), TakeState::idle);
    EXPECT_EQ(processor.currentTake.load(), nullptr);
    EXPECT_TRUE(processor.publishedTakes.empty());
    EXPECT_FALSE(processor.rendersReady.load());
    EXPECT_FALSE(processor.captureSpent.load());
    EXPECT_TRUE(processor.captureBuffer.empty());
    EXPECT_EQ(processor.currentSampleRate, 48000.0);
    EXPECT_FLOAT_EQ(processor.appliedDistance.load(), 15.0f);
}

TEST(TakePublication, SupersededTakeStaysAliveAndOwnedInPublicationOrder)
{
    MirelaneProcessor processor;
    // The returned pointer doesn't own the take; publishedTakes does, so it is valid only while
    // the processor exists.
    Take* first = processor.publishTake(makeTake(0.25f, 1000, 48000));
    EXPECT_EQ(processor.currentTake.load(), first);

    const Take* heldByReader = processor.currentTake.load();
    // Length, value and start all differ from the first take, so reusing its storage would show up
    // in the checks on heldByReader.
    Take* second = processor.publishTake(makeTake(-0.5f, 10, 7));

    EXPECT_EQ(processor.currentTake.load(), second);
    ASSERT_EQ(processor.publishedTakes.size(), 2u);
    EXPECT_EQ(processor.publishedTakes[0].get(), first);
    EXPECT_EQ(processor.publishedTakes[1].get(), second);
    // The reader's take is untouched.
    EXPECT_EQ(heldByReader->restored, std::vector<float>(1000, 0.25f));
    EXPECT_EQ(heldByReader->timelineStart, 48000);
}

TEST(TakePublication, FlagsAreStoredWhileTheLockIsHeldAndAfterTheExchange)
{
    MirelaneProcessor processor;
    // Starts true so that the test fails if the callback never runs.
    bool lockFreeForOthers = true;
    Take* seenCurrent = nullptr;
    size_t seenOwned = 0;
    auto take = makeTake(1.0f, 4);
    // Taken before the move, since the unique_ptr is empty afterwards.
    Take* expected = take.get();

    processor.publishTake(std::move(take),
                          [&]
                          {
                              seenCurrent = processor.currentTake.load();
                              seenOwned = processor.publishedTakes.size();
                              // The lock is tried from a second thread because a re-entrant lock
                              // would let its own holder in again and prove nothing.
                              std::thread other(
                                  [&]
                                  {
                                      lockFreeForOthers = processor.takeLock.tryEnter();
                                      // If the attempt succeeds, the lock must be given back by
                                      // the thread that took it, before that thread ends.
                                      if (lockFreeForOthers)
                                          processor.takeLock.exit();
                                  });
                              other.join();
                              processor.rendersReady.store(false);
                              processor.takeState.store(TakeState::ready);
                              processor.rebuildRenders.store(true);
                          });

    EXPECT_EQ(seenCurrent, expected);
    // The take is already owned when the callback runs, so flags stored there never announce a
    // take that readers can't reach yet.
    EXPECT_EQ(seenOwned, 1u);
    EXPECT_FALSE(lockFreeForOthers);
    EXPECT_EQ(processor.takeState.load(), TakeState::ready);
    EXPECT_TRUE(processor.rebuildRenders.load());
    // Released afterwards.
    std::thread after(
        [&]
        {
            lockFreeForOthers = processor.takeLock.tryEnter();
            if (lockFreeForOthers)
                processor.takeLock.exit();
        });
    after.join();
    EXPECT_TRUE(lockFreeForOthers);
}

TEST(TakePublication, ALockFreeReaderAlwaysSeesAWholeTake)
{
    MirelaneProcessor processor;
    // Published before the reader starts, because the reader dereferences currentTake without a
    // null check.
    processor.publishTake(makeTake(0.0f, 2048));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader(
        [&]
        {
            while (!done.load())
            {
                // Loaded once per pass: a second load could return a newer take and make two whole
                // takes look like a torn one.
                const Take* take = processor.currentTake.load();
                const float first = take->restored.front();
                if (take->restored != std::vector<float>(take->restored.size(), first))
                    torn.fetch_add(1);
                // Take number i has i both as its samples and as its start, so a start of 8 beside
                // samples of 7 counts as torn. Whole numbers up to 300 are exact in a float.
                if (take->timelineStart != (juce::int64)first)
                    torn.fetch_add(1);
            }
        });
    for (int i = 1; i <= 300; ++i)
        processor.publishTake(makeTake((float)i, 2048, i));
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // The first take plus 300 more, with none freed while the reader might hold it.
    EXPECT_EQ(processor.publishedTakes.size(), 301u);
    EXPECT_EQ(processor.currentTake.load()->timelineStart, 300);
}

// Records what a parameter's listeners are told: the new values, which JUCE passes normalised to
// 0..1, and the number of gesture starts and ends.
class ParameterChanges : public juce::AudioProcessorParameter::Listener
{
  public:
    void parameterValueChanged(int, float newValue) override { values.push_back(newValue); }
    void parameterGestureChanged(int, bool) override { ++gestures; }

    std::vector<float> values;
    int gestures = 0;
};

TEST(CaptureTimer, SwitchesCaptureOffOnlyWhenSpent)
{
    const struct
    {
        bool captureOn, spent, onAfterwards;
    } cases[] = {
        {true, true, false},
        {true, false, true},
        {false, true, false},
        {false, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("capture ") + (c.captureOn ? "on" : "off") + (c.spent ? ", spent" : ""));
        MirelaneProcessor processor;
        processor.stopTimer(); // the test drives it
        setPlainValue(processor, "capture", c.captureOn ? 1.0f : 0.0f);
        processor.captureSpent.store(c.spent);
        ParameterChanges changes;
        auto* capture = processor.parameters.getParameter("capture");
        // Added after the parameter is set up, so only changes made by timerCallback are recorded.
        capture->addListener(&changes);

        processor.timerCallback();

        // The listener is destroyed before the processor, so it has to be taken off while both
        // still exist.
        capture->removeListener(&changes);
        EXPECT_EQ(plainValue(processor, "capture") > 0.5f, c.onAfterwards);
        EXPECT_EQ(changes.gestures, 0);
        if (c.captureOn && c.spent)
        {
            // Exactly one notification is expected, so setting the parameter twice would fail as
            // well.
            EXPECT_EQ(changes.values, std::vector<float>{0.0f});
        }
        else
        {
            EXPECT_TRUE(changes.values.empty());
        }
        // Clearing the spent flag is the next block's job.
        EXPECT_EQ(processor.captureSpent.load(), c.spent);
    }
}

TEST(CaptureArming, ArmedWhenCaptureIsOnAndNotSpent)
{
    MirelaneProcessor processor;
    EXPECT_FALSE(processor.isCaptureArmed());
    setPlainValue(processor, "capture", 1.0f);
    EXPECT_TRUE(processor.isCaptureArmed());
    processor.captureSpent.store(true);
    EXPECT_FALSE(processor.isCaptureArmed());
    setPlainValue(processor, "capture", 0.0f);
    // Capture is off here, so clearing the flag alone must not arm it.
    processor.captureSpent.store(false);
    EXPECT_FALSE(processor.isCaptureArmed());
}
} // namespace
