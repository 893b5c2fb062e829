/*
 * Checks what one timer callback does to the editor's status line, meter, notes, progress, keys,
 * dials and take view. A test writes processor state or pushes peaks through an EditorRig, ticks,
 * then reads the editor's members. Values that ease toward a target are compared with a closed
 * form in the number of ticks. Random choices are checked against a second generator with the same
 * seed, which must repeat the draws in the same order and number. A state change is noticed at a
 * tick, so the state before it needs a tick of its own first.
 */
#include "editor_state_helpers.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

namespace
{
// u as the timer draws it: two 32-bit outputs, the first giving the low 21 bits.
double unitFrom(std::mt19937& rng)
{
    // The two draws are separate statements because C++ does not fix the order of two calls inside
    // one expression, and swapping them would give another u.
    const double first = rng();
    const double second = rng();
    // The second draw supplies the high 32 bits and the first, shifted down by 11, the low 21.
    // Together they make an integer below 2^53, which a double holds exactly, so the result is at
    // least 0 and always below 1.
    return (second * 2097152.0 + std::floor(first / 2048.0)) / 9007199254740992.0;
}

// Uses one draw. The top 24 bits fit a float exactly and give a fraction from 0 to just below 1,
// so the tilt runs from -7 up to, but not including, -3 degrees; a fraction of 0.5 gives -5.
float tiltFrom(std::mt19937& rng)
{
    return static_cast<float>(rng() >> 8) / 16777216.0f * 4.0f - 7.0f;
}

// The order matters: the quip test picks an entry by the draw modulo the array's size, so these
// entries must stand in the editor's order.
const char* const capturedTexts[] = {"oh yeah!!",       "that's the one",
                                     "again.\nlouder.", "nailed it\n(probably)",
                                     "do that\nagain",  "ok rockstar"};
const char* const readyTexts[] = {"$3k mic.\nyour phone.", "booth\nnot included",
                                  "no cloud.\ncouldn't afford one"};
} // namespace

// Each row gets a fresh rig, so no state leaks from one case to the next. The slot is the phase
// times 0.0625, rounded down: phases 0, 16 and 32 put the second tick in slots 0, 1 and 2. The
// ready rows show the message following messageCycle while the slot decides between it and the
// drag hint. In the idle rows cycle plus slot is 1, 2 and 4, and the sums 1 and 4 give the same
// text.
TEST(EditorTimerStatus, ShowsTheTextOfEachState)
{
    struct Case
    {
        const char* name;
        std::function<void(EditorRig&)> setUp;
        int messageCycle;
        float phaseBeforeTick; // animationPhase before the tick adds 0.07
        const char* expected;
    };
    const Case cases[] = {
        {"capture of 65.5 s",
         [](EditorRig& rig)
         {
             // 65.5 s at 48000 Hz is 3144000 samples. The half second is cut off, not rounded up,
             // so the text reads 01:05.
             rig.processor->captureWriteIndex.store(static_cast<int>(65.5 * 48000.0));
             rig.processor->takeState.store(TakeState::capturing);
         },
         0, 0.0f, "CAPTURING  01:05  /  03:00"},
        {"ready take of 83.9 s, even slot", [](EditorRig& rig) { rig.publishTake(83.9); }, 0, 0.0f,
         "THAT'LL DO NICELY  /  TAKE 01:23"},
        {"ready take of 83.9 s playing",
         [](EditorRig& rig)
         {
             rig.publishTake(83.9);
             rig.processor->takeAudible.store(true);
         },
         0, 0.0f, "THAT'LL DO NICELY  /  TAKE 01:23  /  LIVE"},
        {"ready take, odd slot", [](EditorRig& rig) { rig.publishTake(83.9); }, 0, 16.0f,
         "DRAG THE DISPLAY ONTO A TRACK TO KEEP IT"},
        {"ready take, next even slot, second message", [](EditorRig& rig) { rig.publishTake(83.9); }, 1,
         32.0f, "FRESH OUT THE BOOTH  /  TAKE 01:23"},
        {"restoring, third message",
         [](EditorRig& rig) { rig.processor->takeState.store(TakeState::captured); }, 2, 0.0f,
         "TEACHING A PHONE SOME MANNERS"},
        {"failed",
         [](EditorRig& rig)
         {
             rig.processor->failureMessage = "restorer model not found";
             rig.processor->takeState.store(TakeState::failed);
         },
         0, 0.0f, "NO LUCK: restorer model not found"},
        {"armed", [](EditorRig& rig) { setPlainValue(*rig.processor, "capture", 1.0f); }, 0, 0.0f,
         "ARMED. PRESS PLAY IN YOUR DAW"},
        {"capture on but spent",
         [](EditorRig& rig)
         {
             setPlainValue(*rig.processor, "capture", 1.0f);
             rig.processor->captureSpent.store(true);
         },
         0, 0.0f, "PRESS CAPTURE, THEN PLAY THE TRACK"},
        {"idle, cycle 1, slot 0", [](EditorRig&) {}, 1, 0.0f, "OR DROP A VOICE MEMO ON ME"},
        {"idle, cycle 1, slot 1", [](EditorRig&) {}, 1, 16.0f, "FEED ME A VOCAL"},
        {"idle, cycle 2, slot 2", [](EditorRig&) {}, 2, 32.0f, "OR DROP A VOICE MEMO ON ME"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EditorRig rig;
        c.setUp(rig);
        rig.tick(); // sees the state change
        // Cycle and phase are written after the first tick because a state change itself advances
        // messageCycle. The second tick sees no change, so it draws the text for exactly these
        // values.
        rig.editor->messageCycle = c.messageCycle;
        rig.editor->animationPhase = c.phaseBeforeTick;
        rig.tick();
        EXPECT_EQ(rig.editor->statusText, juce::String(c.expected));
    }
}

TEST(EditorTimerStatus, ReadyTakeAlternatesWithTheDragHintEverySlot)
{
    EditorRig rig;
    rig.publishTake(83.9);
    rig.tick();
    rig.editor->messageCycle = 0;
    rig.editor->animationPhase = 0.0f;
    // A slot lasts 1 / (0.07 * 0.0625) ticks, about 228.6.
    juce::StringArray seen;
    // 700 ticks cover four slots, which begin at ticks 1, 229, 458 and 686, so the hint and the
    // take text each have to come twice.
    for (int i = 1; i <= 700; ++i)
    {
        rig.tick();
        // Only changes are collected, so the list holds the sequence of texts and not one entry
        // per tick.
        if (seen.isEmpty() || seen[seen.size() - 1] != rig.editor->statusText)
            seen.add(rig.editor->statusText);
        // 228 ticks bring the phase to 15.96, and 15.96 * 0.0625 = 0.9975 is still slot 0. One
        // tick later 16.03 * 0.0625 = 1.0019 begins slot 1. The pair of checks pins the switch to
        // a single tick.
        if (i == 228)
        {
            EXPECT_EQ(rig.editor->statusText, juce::String("THAT'LL DO NICELY  /  TAKE 01:23"));
        }
        if (i == 229)
        {
            EXPECT_EQ(rig.editor->statusText, juce::String("DRAG THE DISPLAY ONTO A TRACK TO KEEP IT"));
        }
    }
    const juce::StringArray expected{
        "THAT'LL DO NICELY  /  TAKE 01:23", "DRAG THE DISPLAY ONTO A TRACK TO KEEP IT",
        "THAT'LL DO NICELY  /  TAKE 01:23", "DRAG THE DISPLAY ONTO A TRACK TO KEEP IT"};
    EXPECT_EQ(seen, expected);
}

TEST(EditorTimerMeter, HoldsDecaysAndReadsInDecibels)
{
    EditorRig rig;
    // The largest peak stands in the middle, so taking just the first or the last of the waiting
    // peaks would fail the check of the hold.
    rig.pushPeaks({0.25f, 1.0f, 0.5f});
    rig.tick();
    EXPECT_NEAR(rig.editor->meterHold, 1.0f, 1e-7f);
    EXPECT_NEAR(rig.editor->meterDb, 0.0f, 1e-6f);
    EXPECT_NEAR(rig.editor->meterLevel, 0.2f, 1e-6f); // toward clamp(3 x 1) = 1 by 0.2
    EXPECT_NEAR(rig.editor->silence, 0.94f, 1e-6f);   // the level is up: toward 0 by 0.06

    // A lower peak does not pull the hold down; it decays first and then takes the larger.
    rig.pushPeaks({0.5f});
    rig.tick();
    EXPECT_NEAR(rig.editor->meterHold, 0.92f, 1e-6f);

    // Without new peaks the hold only decays, 0.92 per tick, until it is at or below 1e-5.
    bool reachedFloor = false;
    // Starts at 2 because the tick with the 0.5 peak was already the first decay from 1. The power
    // passes 1e-5 between ticks 138 and 139, so 160 ticks leave some 20 at the floor. The hold
    // itself goes on falling there; it is the decibel reading that stays at -90.
    for (int k = 2; k <= 160; ++k)
    {
        rig.tick();
        const double hold = std::pow(0.92, k);
        // The tolerance is relative, since a fixed one that suits a hold of 0.8 would accept
        // nearly anything near 1e-5.
        ASSERT_NEAR(rig.editor->meterHold, hold, hold * 1e-4) << "tick " << k;
        // Holds within a thousandth of 1e-5 are left unchecked in decibels, because float rounding
        // may put them on either side of the floor.
        if (hold > 1e-5 * 1.001)
            ASSERT_NEAR(rig.editor->meterDb, 20.0 * std::log10(hold), 0.01) << "tick " << k;
        else if (hold < 1e-5 * 0.999)
        {
            ASSERT_NEAR(rig.editor->meterDb, -90.0f, 1e-6f) << "tick " << k;
            reachedFloor = true;
        }
    }
    // Guards the loop above: without it the test would pass even if no tick had got as far as the
    // floor.
    EXPECT_TRUE(reachedFloor);
    EXPECT_GT(rig.editor->silence, 0.99f);
}

// Peak n lands in slot (n - 1) % 84. Peaks 85 to 120 overwrite slots 0 to 35, which leaves peak 37
// in slot 36, where the next write would go. Reading 84 entries from the write index therefore
// goes from oldest to newest.
TEST(EditorTimerMeter, RingKeepsTheLast84PeaksOldestAtTheWriteIndex)
{
    EditorRig rig;
    for (int batch = 0; batch < 2; ++batch)
    {
        // Sixty peaks wait in the FIFO before one tick, so that tick has to take them all and not
        // one per callback.
        for (int i = 0; i < 60; ++i)
            rig.pushPeaks({static_cast<float>(batch * 60 + i + 1) / 1000.0f});
        rig.tick();
    }
    // 120 peaks went in: the ring holds peaks 37..120, the oldest (37) at the write index.
    EXPECT_EQ(rig.editor->levelRingWrite, 120 % 84);
    for (int i = 0; i < 84; ++i)
        EXPECT_NEAR(rig.editor->levelRing[(rig.editor->levelRingWrite + i) % 84],
                    static_cast<float>(37 + i) / 1000.0f, 1e-7f);
    // The scale of the live columns moves toward the ring's maximum by 0.08 a tick.
    const double afterOne = 0.1 + (0.060 - 0.1) * 0.08;
    // The scale starts at 0.1 and moves once per tick, however many peaks came in: 0.1 to 0.0968
    // toward 0.060, then to 0.098656 toward 0.120.
    const double afterTwo = afterOne + (0.120 - afterOne) * 0.08;
    EXPECT_NEAR(rig.editor->levelRingPeak, afterTwo, 1e-6);
}

// The draws go in a fixed order: u takes two outputs, then one picks the text and one sets the
// tilt. With u at or above the threshold it stops after u. A u of 0.5 would show a note after a
// capture (below 0.55) but none after a restore (not below 0.4).
TEST(EditorTimerQuips, CaptureAndRestoreEndingsDrawThenPickThenShow)
{
    struct Case
    {
        int from;
        int to;
        double threshold;
        // The array arrives as a bare pointer, so count must match its length: the index is taken
        // modulo count.
        const char* const* texts;
        unsigned count;
    };
    const Case transitions[] = {
        {TakeState::capturing, TakeState::captured, 0.55, capturedTexts, 6},
        {TakeState::captured, TakeState::ready, 0.4, readyTexts, 3},
    };
    bool sawShown = false;
    bool sawSkipped = false;
    for (const auto& transition : transitions)
    {
        for (std::uint32_t seed = 1; seed <= 12; ++seed)
        {
            SCOPED_TRACE(testing::Message() << "from " << transition.from << " seed " << seed);
            EditorRig rig;
            rig.processor->takeState.store(transition.from);
            // Lets the editor record the starting state; without this tick it would see a change
            // from its initial state instead.
            rig.tick();
            // The tick above may itself have touched the notes, so the note, its history and the
            // generator are reset after it. Seeding any earlier could leave the generator some
            // draws ahead of the replica.
            rig.editor->quipNote.current.reset();
            rig.editor->quipNote.lastShownAt = -1e9;
            rig.editor->quipNote.shownCount = 0;
            rig.editor->quipNote.rng.seed(seed);
            // A ready state needs a take behind it, so one is published before the tick that reads
            // the state.
            if (transition.to == TakeState::ready)
                rig.publishTake(2.0);
            rig.processor->takeState.store(transition.to);
            rig.tick();

            std::mt19937 replica(seed);
            const double u = unitFrom(replica);
            auto& note = rig.editor->quipNote.current;
            if (u < transition.threshold)
            {
                sawShown = true;
                // Must come before tiltFrom below, because both advance the same replica.
                const auto index = replica() % transition.count;
                ASSERT_TRUE(note.has_value());
                EXPECT_EQ(note->text, juce::String(transition.texts[index]));
                EXPECT_EQ(note->colour, juce::Colour(0xffecebe6u));
                EXPECT_TRUE(note->arrow);
                EXPECT_FLOAT_EQ(note->tiltDegrees, tiltFrom(replica));
            }
            else
            {
                sawSkipped = true;
                EXPECT_FALSE(note.has_value());
            }
            // Nothing else drew from the generator.
            EXPECT_EQ(rig.editor->quipNote.rng(), replica());
        }
    }
    EXPECT_TRUE(sawShown && sawSkipped) << "the seeds should cover both outcomes";
}

// A note that is already up blocks the new one, yet u and the pick are drawn first. The tilt
// belongs to a note that is really shown, so a refusal uses three outputs and not four.
TEST(EditorTimerQuips, RefusedQuipStillUsesItsDraws)
{
    EditorRig rig;
    rig.processor->takeState.store(TakeState::capturing);
    rig.tick();
    rig.editor->quipNote.show("already here", juce::Colours::white, false, true);
    // A seed whose draw is below 0.55, so the pick happens and the show is refused.
    std::uint32_t seed = 1;
    // Tries seeds in turn and ends quickly, as more than half of them give a u below 0.55. The
    // probe is a throwaway, so the editor's generator can still be seeded from the start.
    for (;; ++seed)
    {
        std::mt19937 probe(seed);
        if (unitFrom(probe) < 0.55)
            break;
    }
    rig.editor->quipNote.rng.seed(seed);
    rig.processor->takeState.store(TakeState::captured);
    rig.tick();
    ASSERT_TRUE(rig.editor->quipNote.current.has_value());
    EXPECT_EQ(rig.editor->quipNote.current->text, juce::String("already here"));
    std::mt19937 replica(seed);
    replica.discard(3); // u (two draws) and the pick; no tilt
    EXPECT_EQ(rig.editor->quipNote.rng(), replica());
}

TEST(EditorTimerQuips, FailureAlwaysShowsItsNoteEvenOverAnother)
{
    EditorRig rig;
    rig.processor->takeState.store(TakeState::captured);
    rig.tick();
    rig.editor->quipNote.show("busy", juce::Colours::white, true, true);
    // Seeded after the "busy" note is up, because showing a note draws its tilt and would move the
    // generator on.
    rig.editor->quipNote.rng.seed(7);
    rig.processor->failureMessage = "can't read broken.wav";
    rig.processor->takeState.store(TakeState::failed);
    rig.tick();

    std::mt19937 replica(7);
    replica.discard(2); // u, drawn and discarded
    auto& note = rig.editor->quipNote.current;
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->text, juce::String("well.\nthat's punk."));
    EXPECT_EQ(note->colour, juce::Colour(0xffe8322bu));
    EXPECT_FALSE(note->arrow);
    // The tilt is the third output: u is drawn although its value decides nothing here, and there
    // is no draw for a text because a failure has just one.
    EXPECT_FLOAT_EQ(note->tiltDegrees, tiltFrom(replica));
    EXPECT_EQ(rig.editor->statusText, juce::String("NO LUCK: can't read broken.wav"));
}

// The note needs a peak above 0.97 while capturing and comes at most once per capture. What allows
// it again is a new capture, not elapsed time: here the second note comes three ticks after the
// first.
TEST(EditorTimerQuips, LoudCaptureShowsEasyTigerOncePerCapture)
{
    EditorRig rig;
    rig.processor->takeState.store(TakeState::capturing);
    rig.pushPeaks({0.96f});
    rig.tick();
    EXPECT_FALSE(rig.editor->quipNote.current.has_value()) << "0.96 is not above 0.97";

    rig.pushPeaks({0.99f});
    rig.tick();
    ASSERT_TRUE(rig.editor->quipNote.current.has_value());
    EXPECT_EQ(rig.editor->quipNote.current->text, juce::String("easy,\ntiger"));
    EXPECT_EQ(rig.editor->quipNote.current->colour, juce::Colour(0xffe8322bu));
    EXPECT_TRUE(rig.editor->quipNote.current->arrow);

    // Still loud in the same capture: no second note.
    rig.editor->quipNote.current.reset();
    rig.pushPeaks({1.0f});
    rig.tick();
    EXPECT_FALSE(rig.editor->quipNote.current.has_value());

    // A capture too short to keep, then a new one: the note may come again.
    rig.processor->takeState.store(TakeState::idle);
    rig.tick();
    rig.processor->takeState.store(TakeState::capturing);
    rig.pushPeaks({1.0f});
    rig.tick();
    ASSERT_TRUE(rig.editor->quipNote.current.has_value());
    EXPECT_EQ(rig.editor->quipNote.current->text, juce::String("easy,\ntiger"));
}

// Going from capturing straight to idle counts as a state change for the flash and the message
// cycle, but it has no quip and must leave the generator untouched.
TEST(EditorTimerQuips, ShortCaptureFlashesAndCyclesWithoutAQuip)
{
    EditorRig rig;
    rig.processor->takeState.store(TakeState::capturing);
    rig.tick();
    rig.editor->quipNote.current.reset();
    rig.editor->quipNote.rng.seed(3);
    const int cycle = rig.editor->messageCycle;

    rig.processor->takeState.store(TakeState::idle);
    rig.tick();
    EXPECT_EQ(rig.editor->messageCycle, (cycle + 1) % 3);
    // The change sets the flash to 1 and the same tick already decays it once, hence 0.94 and not
    // 1.
    EXPECT_NEAR(rig.editor->stateFlash, 0.94f, 1e-6f);
    EXPECT_FALSE(rig.editor->quipNote.current.has_value());
    std::mt19937 replica(3);
    EXPECT_EQ(rig.editor->quipNote.rng(), replica()) << "no draw for a 1 -> 0 change";
}

TEST(EditorTimerQuips, IntroQuipComesOncePerProcessAtTheEndOfTheIntro)
{
    // The threadsafe style runs the statement in a freshly started copy of the test program.
    // Checks made there do not reach this process, so the block counts failures and hands the
    // count back as its exit code, with 0 for success.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a process of its own, so that no earlier editor has shown it.
    EXPECT_EXIT(
        {
            int failures = 0;
            {
                EditorRig rig;
                MirelaneEditor::introQuipShown = false;
                // The note comes at the very tick on which the intro sweep reaches 1 (tick 80 or
                // 81, as the float steps of 0.0125 add up).
                int ticks = 0;
                while (rig.editor->introSweep < 1.0f && ticks < 200)
                {
                    // Looked at before the tick, so a note that is up too early is counted, while
                    // the one that arrives on the last tick ends the loop uncounted and is checked
                    // below.
                    failures += rig.editor->quipNote.current.has_value() ? 1 : 0;
                    rig.tick();
                    ++ticks;
                }
                failures += ticks >= 80 && ticks <= 81 ? 0 : 1;
                const auto& note = rig.editor->quipNote.current;
                failures += note.has_value() && note->text == "it's literally\njust a phone" && note->arrow &&
                                    note->colour == juce::Colour(0xffecebe6u)
                                ? 0
                                : 1;
            }
            {
                EditorRig second;
                second.tick(100);
                failures += second.editor->quipNote.current.has_value() ? 1 : 0;
            }
            std::_Exit(failures); // no static teardown under a live JUCE
        },
        testing::ExitedWithCode(0), "");
}

// The intro ends after about 80 ticks, so after 120 the note is due and held back by the overlay
// alone. Closing the overlay must bring it on the next tick; a held note is delayed, not lost.
TEST(EditorTimerQuips, IntroQuipWaitsWhileTheAboutOverlayIsUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int failures = 0;
            EditorRig rig;
            MirelaneEditor::introQuipShown = false;
            rig.editor->showAbout();
            rig.tick(120);
            failures += rig.editor->quipNote.current.has_value() ? 1 : 0;
            rig.editor->setOverlayMode(0);
            rig.tick();
            failures += rig.editor->quipNote.current.has_value() ? 0 : 1;
            std::_Exit(failures); // no static teardown under a live JUCE
        },
        testing::ExitedWithCode(0), "");
}

// Each tick covers 12% of what is left: from 0 toward 0.5 the first gives 0.06, and after 30 about
// 0.489. The flash is set once, by the change on the first tick, and then decays undisturbed
// because the state stays the same.
TEST(EditorTimerProgress, SmoothsTheRestoreProgressOnlyWhileRestoring)
{
    EditorRig rig;
    rig.processor->restoreProgress.store(0.5f);
    rig.processor->takeState.store(TakeState::captured);
    for (int k = 1; k <= 30; ++k)
    {
        rig.tick();
        ASSERT_NEAR(rig.editor->shownProgress, 0.5 * (1.0 - std::pow(0.88, k)), 1e-5) << "tick " << k;
        ASSERT_NEAR(rig.editor->stateFlash, std::pow(0.94, k), 1e-5) << "tick " << k;
    }
    // In any other state it falls back toward 0.
    const double before = rig.editor->shownProgress;
    // restoreProgress still holds 0.5, so the fall shows that the target depends on the state and
    // not on that value alone.
    rig.processor->takeState.store(TakeState::failed);
    rig.tick();
    EXPECT_NEAR(rig.editor->shownProgress, before * 0.88, 1e-5);
}

// The take has 96000 samples in 84 columns, about 1143 each, or roughly five periods of the 220 Hz
// tone. The swell reaches about 0.8 / 84 = 0.0095 by the end of the first column, which is why
// that one stays below 0.02 while the last holds the overall peak.
TEST(EditorTimerTake, OverviewFollowsTheCurrentTakeAndTheViewFadesIn)
{
    EditorRig rig;
    const Take* take = rig.publishTake(2.0);
    rig.tick();
    EXPECT_EQ(rig.editor->overviewTake, take);
    EXPECT_TRUE(rig.editor->overviewValid);
    // The swelling tone peaks near its end at about 0.8.
    EXPECT_NEAR(rig.editor->overviewPeak, 0.8f, 0.01f);
    EXPECT_NEAR(rig.editor->takeOverview[83], rig.editor->overviewPeak, 1e-6f);
    EXPECT_LT(rig.editor->takeOverview[0], 0.02f);
    EXPECT_NEAR(rig.editor->takeViewFade, 0.12f, 1e-6f);
    rig.tick(59);
    EXPECT_NEAR(rig.editor->takeViewFade, 1.0 - std::pow(0.88, 60), 1e-5);

    // A new take replaces the overview.
    rig.editor->takeOverview[0] = -1.0f;
    const Take* second = rig.publishTake(1.0);
    rig.tick();
    EXPECT_EQ(rig.editor->overviewTake, second);
    EXPECT_GE(rig.editor->takeOverview[0], 0.0f);
}

// The position is (block position - start) modulo the length, divided by the length, with the
// remainder kept at or above 0. Before the start, -500 becomes 47500 and gives about 0.99; the
// plain C++ remainder would be negative there. A take that is not heard gives -1.
TEST(EditorTimerTake, PlayPositionWrapsTheTimelineIntoTheTake)
{
    struct Case
    {
        juce::int64 blockPosition;
        bool audible;
        double expected;
    };
    constexpr juce::int64 start = 1000;
    // Must equal the length of the take published below, 1.0 s at 48000 Hz, or the expected
    // fractions no longer fit.
    constexpr juce::int64 length = 48000;
    const Case cases[] = {
        {start, true, 0.0},
        {start + length / 2, true, 0.5},
        {start + length - 1, true, double(length - 1) / double(length)},
        {start + length, true, 0.0},
        {start + 2 * length + length / 4, true, 0.25},
        {start - 500, true, double(length - 500) / double(length)},
        {-3 * length + start + 12000, true, 0.25},
        {start + length / 2, false, -1.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "position " << c.blockPosition << " audible " << c.audible);
        EditorRig rig;
        rig.publishTake(1.0, 48000.0, true, start);
        rig.processor->blockPosition.store(c.blockPosition);
        rig.processor->takeAudible.store(c.audible);
        rig.tick();
        EXPECT_NEAR(rig.editor->playPosition, c.expected, 1e-6);
    }
}

TEST(EditorTimerKeys, CaptureKeyTextAndLedsFollowTheStateAndTheArm)
{
    EditorRig rig;
    EXPECT_EQ(rig.editor->captureKey.getButtonText(), juce::String("capture"));
    rig.processor->takeState.store(TakeState::capturing);
    rig.tick();
    EXPECT_EQ(rig.editor->captureKey.getButtonText(), juce::String("stop"));
    EXPECT_NEAR(rig.editor->captureKey.ledLevel, 0.35f, 1e-6f);

    rig.processor->takeState.store(TakeState::idle);
    setPlainValue(*rig.processor, "capture", 1.0f);
    // Cleared so that one step from 0 shows the target directly. The tick first moves the phase
    // from 0.5 to 0.57, and the pulse is taken from the new phase: about 0.995, times the step of
    // 0.35.
    rig.editor->captureKey.ledLevel = 0.0f;
    rig.editor->animationPhase = 0.5f;
    rig.tick();
    EXPECT_EQ(rig.editor->captureKey.getButtonText(), juce::String("capture"));
    const double pulse = 0.5 * std::sin(3.0 * 0.57) + 0.5;
    EXPECT_NEAR(rig.editor->captureKey.ledLevel, pulse * 0.35, 1e-5);

    // The restored key: 1 with a ready take, 0.35 otherwise while on, 0 when off.
    EXPECT_TRUE(rig.editor->restoredKey.getToggleState());
    // Same method with a step of 0.25: without a take the target is 0.35 and one tick gives
    // 0.0875, with a ready take the target is 1 and gives 0.25.
    rig.editor->restoredKey.ledLevel = 0.0f;
    rig.tick();
    EXPECT_NEAR(rig.editor->restoredKey.ledLevel, 0.35f * 0.25f, 1e-6f);
    rig.publishTake(1.0);
    rig.editor->restoredKey.ledLevel = 0.0f;
    rig.tick();
    EXPECT_NEAR(rig.editor->restoredKey.ledLevel, 0.25f, 1e-6f);
}

// One tick from 0 shows the target times the step, 0.22 for the shown value and 0.18 for the glow.
// Finish aims its glow at 2 * 0.4 * 0.8 = 0.64 and reaches 0.1152. The out dial moves to its value
// but gets no glow from the level.
TEST(EditorTimerDials, ShownValuesAndGlowsStepTowardTheirTargets)
{
    EditorRig rig;
    setPlainValue(*rig.processor, "finish", 0.8f);
    setPlainValue(*rig.processor, "iron", 0.5f);
    setPlainValue(*rig.processor, "out", 6.0f);
    rig.processor->takeAudible.store(true);
    rig.pushPeaks({0.4f});
    rig.tick();
    auto& e = *rig.editor;
    EXPECT_NEAR(e.finishDial.shownValue, 0.8f * 0.22f, 1e-5f);
    EXPECT_NEAR(e.ironDial.shownValue, 0.5f * 0.22f, 1e-5f);
    EXPECT_NEAR(e.outDial.shownValue, 0.75f * 0.22f, 1e-5f); // 6 dB of -12..12
    EXPECT_NEAR(e.finishDial.glow, 2.0f * 0.4f * 0.8f * 0.18f, 1e-5f);
    EXPECT_NEAR(e.ironDial.glow, 2.0f * 0.4f * 0.5f * 0.18f, 1e-5f);
    EXPECT_NEAR(e.outDial.glow, 0.0f, 1e-7f);
    // Finish glows only while the take is heard.
    rig.processor->takeAudible.store(false);
    const float glow = e.finishDial.glow;
    // With the take silent the target is 0 although the parameter is unchanged, so the glow keeps
    // 1 - 0.18 = 0.82 of itself.
    rig.tick();
    EXPECT_NEAR(e.finishDial.glow, glow * 0.82f, 1e-6f);
}
