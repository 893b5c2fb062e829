// Mouse and file-drag handling of a headless editor: drop-in, the drag-out threshold and press
// rule, the cursor, quip dismissal and the distance wheel.
#include "editor_state_helpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace
{
// Builds an event by hand because no window delivers one. The editor is both the event component
// and the originator, so position and pressedAt are in the editor's own coordinates. The last
// argument marks the event as dragged exactly when the two points differ.
juce::MouseEvent mouseEvent(MirelaneEditor& editor, juce::Point<float> position, juce::Point<float> pressedAt)
{
    // One timestamp serves as both event time and press time, so the press has no duration and the
    // outcome can't depend on how fast the test runs.
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys(),
                            juce::MouseInputSource::defaultPressure,
                            juce::MouseInputSource::defaultOrientation,
                            juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                            juce::MouseInputSource::defaultTiltY, &editor, &editor, now, pressedAt, now, 1,
                            position != pressedAt);
}

// Press point and position coincide, so the event counts as not dragged. Used for moves, presses,
// releases and the wheel, where the tests have no separate press point.
juce::MouseEvent mouseAt(MirelaneEditor& editor, juce::Point<float> position)
{
    return mouseEvent(editor, position, position);
}

// A short mono WAV file (a 440 Hz tone) under the test's private home.
juce::File writeToneFile(const juce::String& name)
{
    const auto file = privateHome().getChildFile("drops").getChildFile(name);
    file.getParentDirectory().createDirectory();
    // FileOutputStream appends to a file that already exists, so a leftover from an earlier run
    // has to go first or the new WAV would land behind the old one.
    file.deleteFile();
    // 22050 samples at 44100 Hz are half a second. The drop test expects exactly this count and
    // rate after the import, so change them together.
    juce::AudioBuffer<float> tone(1, 22050);
    for (int i = 0; i < tone.getNumSamples(); ++i)
        tone.setSample(0, i, 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 44100.0f));
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), 44100.0, 1, 16, {}, 0));
    // createWriterFor takes over the stream only when it succeeds. Without the release both
    // unique_ptrs would delete the same stream; on failure the stream stays with its unique_ptr
    // and is freed there.
    if (writer != nullptr)
        stream.release(); // the writer owns it now
    // The writer is the last local declared, so it is destroyed first on return. That closes the
    // stream with a finished header before the caller opens the file.
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer(tone, 0, tone.getNumSamples());
    return file;
}

// Counts WAV files directly inside the export folder; a folder that doesn't exist counts as zero.
// The answer covers whatever is lying there, so a test must empty the folder before the action it
// checks.
bool anythingExported()
{
    return exportFolder().getNumberOfChildFiles(juce::File::findFiles, "*.wav") > 0;
}

// Writes value changes and gesture edges into one list in order of arrival, so a test can compare
// the whole sequence as a single string. The parameter index is dropped, as each log listens to
// one parameter.
class GestureLog : public juce::AudioProcessorParameter::Listener
{
  public:
    // The value is the normalised 0..1 one that JUCE hands to listeners, not centimetres. Four
    // decimals keep float noise out of the string comparison.
    void parameterValueChanged(int, float value) override { events.add("value " + juce::String(value, 4)); }
    void parameterGestureChanged(int, bool starting) override { events.add(starting ? "begin" : "end"); }
    juce::StringArray events;
};
} // namespace

// The test creates none of these paths, so the expected answers rest on the names alone.
TEST(EditorDropIn, AcceptsTheNineAudioExtensionsInAnyCase)
{
    struct Case
    {
        juce::StringArray files;
        bool interested;
    };
    // The rejected rows are near misses: a longer extension that starts like a valid one, a bare
    // name without a dot, another audio format. One audio file among others is enough for
    // interest, and an empty list gives none.
    const Case cases[] = {
        {{"/tmp/a.wav"}, true},
        {{"/tmp/a.aif"}, true},
        {{"/tmp/a.aiff"}, true},
        {{"/tmp/a.flac"}, true},
        {{"/tmp/a.mp3"}, true},
        {{"/tmp/a.m4a"}, true},
        {{"/tmp/a.caf"}, true},
        {{"/tmp/a.aac"}, true},
        {{"/tmp/a.ogg"}, true},
        {{"/tmp/Take.WAV"}, true},
        {{"/tmp/x.Flac"}, true},
        {{"/tmp/notes.txt"}, false},
        {{"/tmp/a.wave"}, false},
        {{"/tmp/wav"}, false},
        {{"/tmp/a.opus"}, false},
        {{"/tmp/notes.txt", "/tmp/B.WAV"}, true},
        {{}, false},
    };
    EditorRig rig;
    for (const auto& c : cases)
        EXPECT_EQ(rig.editor->isInterestedInFileDrag(c.files), c.interested) << c.files.joinIntoString(", ");
}

TEST(EditorDropIn, HoverSetsTheOverlayAndADropImportsTheFirstAudioFile)
{
    EditorRig rig;
    const auto wav = writeToneFile("Lead Vocal.WAV");
    const auto other = writeToneFile("second.wav");
    // The text file comes first so that the drop has to skip it, and the second WAV shows that the
    // import stops at the first audio file.
    const juce::StringArray files{"/tmp/notes.txt", wav.getFullPathName(), other.getFullPathName()};

    rig.editor->fileDragEnter(files, 100, 100);
    EXPECT_TRUE(rig.editor->fileDragHover);
    rig.tick();
    // One tick covers a quarter of the way to the target: from 0 towards 1 gives 0.25. After the
    // exit the next tick goes a quarter of the way back to 0, leaving 0.25 * 0.75 = 0.1875.
    EXPECT_NEAR(rig.editor->dropOverlayAlpha, 0.25f, 1e-6f);
    rig.editor->fileDragExit(files);
    EXPECT_FALSE(rig.editor->fileDragHover);
    rig.tick();
    EXPECT_NEAR(rig.editor->dropOverlayAlpha, 0.25f * 0.75f, 1e-6f);

    rig.editor->fileDragEnter(files, 100, 100);
    // No fileDragExit follows here: the drop itself has to clear the hover flag, or the overlay
    // would stay up.
    rig.editor->filesDropped(files, 100, 100);
    EXPECT_FALSE(rig.editor->fileDragHover);
    EXPECT_EQ(rig.processor->takeState.load(), TakeState::captured);
    EXPECT_TRUE(rig.processor->importPending.load());
    // The name loses its extension even in capitals. The samples arrive at the file's own rate and
    // length, so nothing has been resampled at this point.
    EXPECT_EQ(rig.processor->importName, juce::String("Lead Vocal"));
    EXPECT_DOUBLE_EQ(rig.processor->importSampleRate, 44100.0);
    EXPECT_EQ(rig.processor->importSamples.size(), 22050u);
}

TEST(EditorDropIn, OnlyOtherFilesOrARefusedImportChangeNothing)
{
    {
        SCOPED_TRACE("a text file alone");
        EditorRig rig;
        rig.editor->filesDropped({"/tmp/notes.txt"}, 10, 10);
        EXPECT_EQ(rig.processor->takeState.load(), TakeState::idle);
        EXPECT_FALSE(rig.processor->importPending.load());
    }
    {
        SCOPED_TRACE("while armed");
        EditorRig rig;
        // Arming goes through the parameter, and the take state is still idle afterwards. The
        // refusal therefore has to look at the parameter, not just at the state.
        setPlainValue(*rig.processor, "capture", 1.0f);
        rig.editor->filesDropped({writeToneFile("armed.wav").getFullPathName()}, 10, 10);
        EXPECT_EQ(rig.processor->takeState.load(), TakeState::idle);
        EXPECT_FALSE(rig.processor->importPending.load());
    }
    {
        SCOPED_TRACE("an unreadable audio file");
        EditorRig rig;
        const auto broken = privateHome().getChildFile("drops").getChildFile("broken.wav");
        broken.getParentDirectory().createDirectory();
        // The extension passes the name filter, so the failure comes from reading the contents.
        // Unlike the two cases above, this one does change the state, to failed.
        broken.replaceWithText("not audio");
        rig.editor->filesDropped({broken.getFullPathName()}, 10, 10);
        EXPECT_EQ(rig.processor->takeState.load(), TakeState::failed);
        // The drop sets the state at once; the status text is checked after a tick has had the
        // chance to pick it up.
        rig.tick();
        EXPECT_EQ(rig.editor->statusText, juce::String("NO LUCK: can't read broken.wav"));
    }
}

// The distance is rounded to whole pixels and must then exceed 5: (4, 4) is 5.66 px, rounds to 6
// and exports, while 5.4 px rounds to 5 and doesn't. The press point decides whether the drag
// belongs to the display, not where the mouse is now.
TEST(EditorDragOut, ExportsOnlyPastFivePixelsFromAPressInTheDisplay)
{
    struct Case
    {
        const char* name;
        juce::Point<float> pressedAt;
        juce::Point<float> offset;
        int state;
        bool dragRunning;
        bool exports;
    };
    const juce::Point<float> inDisplay{150.0f, 150.0f};
    // The edge rows pin the display to x from 26 up to but not including 366, and y from 66 up to
    // but not including 242. The dial row ends at (150, 150), inside the display, and still must
    // not export.
    const Case cases[] = {
        {"5 px", inDisplay, {5.0f, 0.0f}, TakeState::ready, false, false},
        {"3-4-5 diagonal", inDisplay, {3.0f, -4.0f}, TakeState::ready, false, false},
        {"5.4 px rounds to 5", inDisplay, {0.0f, 5.4f}, TakeState::ready, false, false},
        {"6 px", inDisplay, {6.0f, 0.0f}, TakeState::ready, false, true},
        {"5.6 px rounds to 6", inDisplay, {4.0f, 4.0f}, TakeState::ready, false, true},
        {"far", inDisplay, {-120.0f, 200.0f}, TakeState::ready, false, true},
        {"pressed on the finish dial, moved into the display",
         {130.0f, 350.0f},
         {20.0f, -200.0f},
         TakeState::ready,
         false,
         false},
        {"pressed at the display's left edge", {26.0f, 66.0f}, {10.0f, 10.0f}, TakeState::ready, false, true},
        {"pressed just past its right edge",
         {366.0f, 100.0f},
         {-20.0f, 0.0f},
         TakeState::ready,
         false,
         false},
        {"pressed just below its bottom edge",
         {100.0f, 242.0f},
         {0.0f, -20.0f},
         TakeState::ready,
         false,
         false},
        {"while restoring", inDisplay, {20.0f, 0.0f}, TakeState::captured, false, false},
        {"without a take", inDisplay, {20.0f, 0.0f}, TakeState::idle, false, false},
        {"while a drag-out runs", inDisplay, {20.0f, 0.0f}, TakeState::ready, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Exports of the previous row would otherwise make anythingExported true for this one.
        exportFolder().deleteRecursively();
        EditorRig rig;
        // An export needs real audio, so the ready rows publish a take. The other rows need no
        // more than the state value.
        if (c.state == TakeState::ready)
            rig.publishTake(1.0);
        else
            rig.processor->takeState.store(c.state);
        rig.tick();
        rig.editor->externalDragActive = c.dragRunning;
        // No mouseDown comes first; the press point travels in the event itself.
        rig.editor->mouseDrag(mouseEvent(*rig.editor, c.pressedAt + c.offset, c.pressedAt));
        EXPECT_EQ(anythingExported(), c.exports);
        EXPECT_EQ(rig.processor->exportCachePath.isNotEmpty(), c.exports);
        // Without a window the system refuses the drag, and a refused drag must not block the
        // next one.
        EXPECT_EQ(rig.editor->externalDragActive, c.dragRunning);
    }
}

TEST(EditorDragOut, EndOfTheDragFreesTheNextOne)
{
    EditorRig rig;
    rig.editor->externalDragActive = true;
    // Called directly, since without a window no system drag starts that could end by itself.
    rig.editor->externalDragEnded();
    EXPECT_FALSE(rig.editor->externalDragActive);
}

TEST(EditorCursor, DraggingHandOverAReadyTakeOnly)
{
    struct Case
    {
        int state;
        juce::Point<float> at;
        bool hand;
    };
    // Same half-open rectangle as for the drag-out: (365.9, 241.9) shows the hand, x = 366 or y =
    // 242 doesn't.
    const Case cases[] = {
        {TakeState::ready, {150.0f, 150.0f}, true},     {TakeState::ready, {26.0f, 66.0f}, true},
        {TakeState::ready, {365.9f, 241.9f}, true},     {TakeState::ready, {366.0f, 150.0f}, false},
        {TakeState::ready, {150.0f, 242.0f}, false},    {TakeState::ready, {150.0f, 300.0f}, false},
        {TakeState::captured, {150.0f, 150.0f}, false}, {TakeState::idle, {150.0f, 150.0f}, false},
    };
    // If the two cursors compared equal here, each row below would pass whatever the editor did.
    ASSERT_FALSE(juce::MouseCursor(juce::MouseCursor::DraggingHandCursor) ==
                 juce::MouseCursor(juce::MouseCursor::NormalCursor));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " at " << c.at.x << ", " << c.at.y);
        EditorRig rig;
        if (c.state == TakeState::ready)
            rig.publishTake(0.5);
        else
            rig.processor->takeState.store(c.state);
        rig.tick();
        rig.editor->mouseMove(mouseAt(*rig.editor, c.at));
        const auto wanted = c.hand ? juce::MouseCursor::DraggingHandCursor : juce::MouseCursor::NormalCursor;
        EXPECT_TRUE(rig.editor->getMouseCursor() == juce::MouseCursor(wanted));
    }
}

TEST(EditorQuipDismissal, APressOnTheNoteDismissesItOnce)
{
    EditorRig rig;
    rig.editor->quipNote.show("ok rockstar", juce::Colour(0xffecebe6u), true, true);
    {
        // The note is painted once before its bounds are read; the presses below are placed
        // relative to them.
        juce::Image image(juce::Image::ARGB, 392, 600, true);
        juce::Graphics g(image);
        rig.editor->paintOverChildren(g);
    }
    const auto bounds = rig.editor->quipNote.bounds;
    ASSERT_FALSE(bounds.isEmpty());
    // A reference into the optional: it stays valid only while the note is neither reset nor
    // replaced, so the test must not call show again below.
    auto& note = *rig.editor->quipNote.current;

    // Outside (the right and bottom edges belong outside).
    for (const auto at :
         {bounds.getTopRight(), bounds.getBottomLeft(), bounds.getTopLeft() - juce::Point<float>(0.1f, 0.0f)})
    {
        rig.editor->mouseDown(mouseAt(*rig.editor, at));
        EXPECT_FALSE(note.dismissed);
    }

    // Clock readings before and after the press bracket the dismissal time, which avoids a guessed
    // tolerance.
    const double before = QuipNote::now();
    rig.editor->mouseDown(mouseAt(*rig.editor, bounds.getTopLeft()));
    const double after = QuipNote::now();
    ASSERT_TRUE(note.dismissed);
    EXPECT_GE(note.dismissedAt, before);
    EXPECT_LE(note.dismissedAt, after);

    // A second press does not restart the wipe.
    note.dismissedAt -= 0.5;
    // The time was moved back half a second first. A press that restarted the wipe would set it to
    // about now, a difference that can't hide in the clock's resolution.
    const double first = note.dismissedAt;
    rig.editor->mouseDown(mouseAt(*rig.editor, bounds.getCentre()));
    EXPECT_DOUBLE_EQ(note.dismissedAt, first);
    rig.editor->mouseUp(mouseAt(*rig.editor, bounds.getCentre()));
    EXPECT_DOUBLE_EQ(note.dismissedAt, first);
}

TEST(EditorWheel, MovesTheDistanceOneCentimetreInsideTwoToThirty)
{
    struct Case
    {
        float from;
        float deltaX;
        float deltaY;
        juce::Point<float> at;
        float expected;
    };
    const juce::Point<float> onTopLine{200.0f, 80.0f};
    // The step is one centimetre whatever the size of the delta; only the sign of deltaX + deltaY
    // counts. 0.3 - 0.2 is positive and moves closer, and 2.5 - 1 = 1.5 is clamped to 2.
    const Case cases[] = {
        {15.0f, 0.0f, 0.1f, onTopLine, 14.0f},  // up: closer
        {15.0f, 0.0f, -0.1f, onTopLine, 16.0f}, // down: farther
        {15.0f, 0.0f, 0.0f, onTopLine, 16.0f},  // a zero sum counts as down
        {15.0f, 0.3f, -0.2f, onTopLine, 14.0f}, // the sum decides
        {2.0f, 0.0f, 0.5f, onTopLine, 2.0f},    // clamped at 2 cm
        {2.5f, 0.0f, 0.5f, onTopLine, 2.0f},
        {30.0f, 0.0f, -0.5f, onTopLine, 30.0f}, // clamped at 30 cm
        {29.5f, 0.0f, -0.5f, onTopLine, 30.0f},
        {14.5f, 0.0f, 0.5f, onTopLine, 13.5f},        // stays on the 0.5 cm grid
        {15.0f, 0.0f, 0.5f, {26.0f, 66.0f}, 14.0f},   // the strip's top left corner
        {15.0f, 0.0f, 0.5f, {365.9f, 99.9f}, 14.0f},  // just inside its bottom right
        {15.0f, 0.0f, 0.5f, {200.0f, 100.0f}, 15.0f}, // the LED matrix: ignored
        {15.0f, 0.0f, 0.5f, {366.0f, 80.0f}, 15.0f},  // right of the display: ignored
        {15.0f, 0.0f, 0.5f, {200.0f, 300.0f}, 15.0f}, // over the dials: ignored
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " delta " << c.deltaX << "/" << c.deltaY
                                        << " at " << c.at.x << ", " << c.at.y);
        EditorRig rig;
        setPlainValue(*rig.processor, "distance", c.from);
        auto* distance = rig.processor->parameters.getParameter("distance");
        GestureLog log;
        // Attached after the starting value is set, so that change is not logged. It is removed
        // again before the log goes out of scope, since the parameter keeps a plain pointer to it.
        distance->addListener(&log);
        juce::MouseWheelDetails wheel{c.deltaX, c.deltaY, false, false, false};
        rig.editor->mouseWheelMove(mouseAt(*rig.editor, c.at), wheel);
        distance->removeListener(&log);
        EXPECT_NEAR(plainValue(*rig.processor, "distance"), c.expected, 1e-5f);
        // The wheel works in the display's upper strip, y from 66 up to 100. This short test
        // suffices because no row lies left of or above the display.
        const bool ignored = c.at.y >= 100.0f || c.at.x >= 366.0f;
        if (ignored)
        {
            EXPECT_TRUE(log.events.isEmpty());
        }
        else
        {
            // One change, inside a gesture.
            const auto value = juce::String((c.expected - 2.0f) / 28.0f, 4);
            // The parameter maps 2..30 cm to 0..1, so 14 cm is logged as 12 / 28 = 0.4286. The
            // rows that start on a limit expect the full sequence too, even though the distance
            // stays the same.
            EXPECT_EQ(log.events.joinIntoString(" | "), "begin | value " + value + " | end");
        }
    }
}
