// What the editor paints, read back from a recording graphics context: texts, the LED matrix,
// the progress blocks and the chain row, against the numbers the drawing must have.
#include "editor/palette.h"
#include "editor/typefaces.h"
#include "editor_state_helpers.h"
#include "recording_context.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace
{
// Paints the editor once, on construction, and keeps the recording for the checks. Later changes
// to the editor don't show in it; a test that changes state needs a second Painted.
struct Painted
{
    // The context draws into the image, so image must stay declared before context: members are
    // built in that order and destroyed in reverse. The software image type keeps the pixels in
    // ordinary memory on every platform.
    explicit Painted(MirelaneEditor& editor, bool overChildren = false)
        : image(juce::Image::ARGB, 392, 600, true, juce::SoftwareImageType()), context(image)
    {
        // Has to come before any painting, as the tests look up drawn text by its characters
        // afterwards.
        context.learnGlyphs(monoFont(10.0f));
        juce::Graphics g(context);
        if (overChildren)
            editor.paintOverChildren(g);
        else
            editor.paint(g);
    }
    juce::Image image;
    RecordingContext context;
};

// Leaves alpha out on purpose: the editor draws the same palette colour at many opacities, and
// expectAlpha checks those separately.
bool sameRgb(juce::Colour a, juce::Colour b)
{
    return a.getRed() == b.getRed() && a.getGreen() == b.getGreen() && a.getBlue() == b.getBlue();
}

// Alpha a (0..1) as 0..255, to the nearest step: within half a step of 255 a.
void expectAlpha(juce::Colour colour, double a)
{
    // Example: 0.55 wants 140.25, so 140 passes and 141 fails. The small extra in the tolerance
    // lets an exact half go either way: 0.5 wants 127.5 and accepts both 127 and 128.
    const double wanted = 255.0 * std::clamp(a, 0.0, 1.0);
    EXPECT_NEAR(double(colour.getAlpha()), wanted, 0.5 + 1e-4) << "alpha " << a;
}

// The matrix segments, by column: rectangles of height 3 inside the matrix band.
constexpr float matrixLeft = 40.0f;
// 84 columns share 312 px, about 3.714 px each. Each segment is inset by 0.75 px on both sides,
// which leaves a 1.5 px gap between neighbours.
constexpr float columnWidth = 312.0f / 84.0f;
constexpr float centreLine = 137.0f;

// Picks the segments out of everything painted by their shape and place, so any other 3 px high
// rectangle drawn inside the band would be counted as well. Columns without segments are absent
// from the map, which is why the tests check its size.
std::map<int, std::vector<RecordingContext::FilledRect>> matrixColumns(const RecordingContext& context)
{
    std::map<int, std::vector<RecordingContext::FilledRect>> columns;
    for (const auto& r : context.rects)
    {
        if (r.area.getY() < 98.0f || r.area.getBottom() > 176.0f ||
            std::abs(r.area.getHeight() - 3.0f) > 1e-4f || r.area.getX() < matrixLeft ||
            r.area.getRight() > matrixLeft + 312.0f)
            continue;
        // Inverts x = matrixLeft + column * columnWidth + 0.75. Column 10 is drawn at 77.893, and
        // (77.893 - 40.75) / 3.714 gives 10; rounding absorbs the float error.
        const int column = juce::roundToInt((r.area.getX() - matrixLeft - 0.75f) / columnWidth);
        // Keeps the painting order within a column, which expectSegmentPairs relies on to tell
        // upper from lower.
        columns[column].push_back(r);
    }
    return columns;
}

// Checks a column's geometry: n mirrored pairs at a 4.5 px pitch about the centre line.
void expectSegmentPairs(int column, const std::vector<RecordingContext::FilledRect>& rects, int pairs)
{
    SCOPED_TRACE(testing::Message() << "column " << column);
    // Must stop here on a wrong count, because the loop below indexes by pairs. ASSERT leaves just
    // this helper; the calling test goes on with the next column.
    ASSERT_EQ(rects.size(), size_t(2 * pairs));
    const float x = matrixLeft + float(column) * columnWidth + 0.75f;
    for (int k = 0; k < pairs; ++k)
    {
        // Pairs are expected from the centre outwards, upper before lower. Drawing them in another
        // order would fail here even if the picture looked the same.
        const auto& upper = rects[size_t(2 * k)].area;
        const auto& lower = rects[size_t(2 * k + 1)].area;
        EXPECT_NEAR(upper.getX(), x, 1e-3f);
        EXPECT_NEAR(upper.getWidth(), columnWidth - 1.5f, 1e-4f);
        // Pair 0 covers 134 to 137 above and 138.5 to 141.5 below the line. The eighth pair starts
        // at 102.5 and 170, still inside the band of 98 to 176 that matrixColumns accepts.
        EXPECT_NEAR(upper.getY(), centreLine - 4.5f * float(k) - 3.0f, 1e-4f);
        EXPECT_NEAR(lower.getY(), centreLine + 4.5f * float(k) + 1.5f, 1e-4f);
    }
}
} // namespace

TEST(EditorPainting, ReadoutVoicingLineAndCaptionsShowTheirValues)
{
    struct Case
    {
        const char* name;
        std::function<void(EditorRig&)> setUp;
        const char* text;
        float height;
    };
    // Halves go to the even neighbour: 14.5 shows 14 and 15.5 shows 16, and a finish of 0.125 is
    // 12.5 percent and shows 12. The level turns into -inf below -89 dB; exactly -89 is still a
    // number.
    const Case cases[] = {
        {"just below -89 dB", [](EditorRig& rig) { rig.editor->meterDb = -89.5f; }, "-inf dB", 19.0f},
        {"at -89 dB", [](EditorRig& rig) { rig.editor->meterDb = -89.0f; }, "-89.0 dB", 19.0f},
        {"floor", [](EditorRig& rig) { rig.editor->meterDb = -90.0f; }, "-inf dB", 19.0f},
        {"full scale", [](EditorRig& rig) { rig.editor->meterDb = 0.0f; }, "0.0 dB", 19.0f},
        {"distance 14.5 rounds to even",
         [](EditorRig& rig) { setPlainValue(*rig.processor, "distance", 14.5f); }, "RU-87  14CM", 11.0f},
        {"distance 15.5 rounds to even",
         [](EditorRig& rig) { setPlainValue(*rig.processor, "distance", 15.5f); }, "RU-87  16CM", 11.0f},
        {"voicing off", [](EditorRig& rig) { setPlainValue(*rig.processor, "mic", 0.0f); }, "BYPASS", 11.0f},
        {"finish 0.5", [](EditorRig& rig) { setPlainValue(*rig.processor, "finish", 0.5f); }, "FINISH  50",
         9.5f},
        {"finish 0.125 rounds to even",
         [](EditorRig& rig) { setPlainValue(*rig.processor, "finish", 0.125f); }, "FINISH  12", 9.5f},
        {"iron default", [](EditorRig&) {}, "IRON  15", 9.5f},
        {"out at -12 dB", [](EditorRig& rig) { setPlainValue(*rig.processor, "out", -12.0f); },
         "OUT  -12.0 dB", 9.5f},
        {"header model line", [](EditorRig&) {}, "RA-1 STUDIO", 9.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EditorRig rig;
        // The tick runs before setUp, not after it, so that a meter level set by hand reaches the
        // painting unchanged.
        rig.tick();
        c.setUp(rig);
        Painted painted(*rig.editor);
        const auto* run = painted.context.findText(c.text);
        ASSERT_NE(run, nullptr) << "no text " << c.text;
        EXPECT_NEAR(run->height, c.height, 1e-4f);
    }
}

TEST(EditorPainting, StatusLineIsRedWhileCapturingOrFailedElseLightWithTheFlash)
{
    struct Case
    {
        int state;
        float flash;
        juce::Colour rgb;
        float alpha;
    };
    // The light colour's alpha is 0.55 + 0.45 * flash, so a flash of 0.5 gives 0.775. The red rows
    // carry a flash of 0.3 to show that it has no effect on them.
    const Case cases[] = {
        {TakeState::capturing, 0.3f, Palette::red, 1.0f}, {TakeState::failed, 0.3f, Palette::red, 1.0f},
        {TakeState::idle, 0.0f, Palette::light, 0.55f},   {TakeState::captured, 0.5f, Palette::light, 0.775f},
        {TakeState::ready, 1.0f, Palette::light, 1.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.state);
        EditorRig rig;
        if (c.state == TakeState::ready)
            rig.publishTake(1.0);
        rig.processor->failureMessage = "x";
        rig.processor->takeState.store(c.state);
        rig.tick();
        // Set after the tick, which could otherwise move the flash away from the value the row
        // expects.
        rig.editor->stateFlash = c.flash;
        Painted painted(*rig.editor);
        // Looks for whatever text the editor holds now, so this test depends on colour and place
        // but not on the wording.
        const auto* run = painted.context.findText(rig.editor->statusText);
        ASSERT_NE(run, nullptr) << rig.editor->statusText;
        EXPECT_NEAR(run->height, 9.5f, 1e-4f);
        EXPECT_TRUE(sameRgb(run->colour, c.rgb));
        expectAlpha(run->colour, c.alpha);
        // The line starts at the matrix's left edge; the pixel of tolerance leaves room for the
        // space a glyph has on its left side.
        EXPECT_NEAR(run->firstGlyph.x, 40.0f, 1.0f);
    }
}

TEST(EditorPainting, ProgressBlocksLightUpToTheShownProgress)
{
    EditorRig rig;
    rig.processor->takeState.store(TakeState::captured);
    rig.tick();
    // Progress and phase are fixed after the tick so that it can't advance them; the colours below
    // are computed from exactly these two numbers.
    rig.editor->shownProgress = 0.5f;
    rig.editor->animationPhase = 2.0f;
    Painted painted(*rig.editor);

    int found = 0;
    for (int j = 0; j < 24; ++j)
    {
        SCOPED_TRACE(testing::Message() << "block " << j);
        // 24 blocks at a 5 px pitch take 120 px and end at 352, flush with the matrix's right
        // edge. The 0.75 px inset is the same as for the segments.
        const float x = 232.0f + 5.0f * float(j) + 0.75f;
        const RecordingContext::FilledRect* block = nullptr;
        for (const auto& r : painted.context.rects)
            if (std::abs(r.area.getX() - x) < 1e-3f && std::abs(r.area.getY() - 186.0f) < 1e-3f &&
                std::abs(r.area.getWidth() - 3.5f) < 1e-4f && std::abs(r.area.getHeight() - 7.0f) < 1e-4f)
                block = &r;
        ASSERT_NE(block, nullptr);
        ++found;
        const double t = j / 24.0;
        // A wave between 0 and 1 that shifts with the block's place. For block 0 it is 0.5 + 0.5 *
        // sin(4.4), about 0.024, which gives a lit alpha of about 180.
        const double pulse = 0.5 + 0.5 * std::sin(2.2 * 2.0 - 14.0 * t);
        // A block is lit while j / 24 lies below the progress. Block 12 sits exactly at 0.5 and is
        // already unlit.
        if (j < 12)
        {
            EXPECT_TRUE(sameRgb(block->colour, Palette::blue));
            EXPECT_NEAR(block->colour.getAlpha(), 255.0 * (0.7 + 0.3 * pulse), 0.51);
        }
        else
        {
            // Unlit, brightened by a quarter of the pulse: c -> 255 - (255 - c) / (1 + k).
            const double k = 0.25 * pulse;
            // At a full pulse k is 0.25 and red rises from 43 to 255 - 212 / 1.25, about 85. The
            // tolerance of one step covers rounding in the colour arithmetic.
            EXPECT_NEAR(block->colour.getRed(), 255.0 - (255.0 - 0x2b) / (1.0 + k), 1.0);
            EXPECT_NEAR(block->colour.getGreen(), 255.0 - (255.0 - 0x2d) / (1.0 + k), 1.0);
            EXPECT_NEAR(block->colour.getBlue(), 255.0 - (255.0 - 0x2b) / (1.0 + k), 1.0);
            EXPECT_EQ(block->colour.getAlpha(), 255);
        }
    }

    // No blocks outside the restoring state.
    rig.processor->takeState.store(TakeState::idle);
    rig.tick();
    // A fresh recording, because the first one still holds the blocks. The check goes by size
    // alone, so a block in the wrong place would be caught too.
    Painted idle(*rig.editor);
    for (const auto& r : idle.context.rects)
        EXPECT_FALSE(std::abs(r.area.getWidth() - 3.5f) < 1e-4f &&
                     std::abs(r.area.getHeight() - 7.0f) < 1e-4f);
}

TEST(EditorPainting, SilentIdleMatrixIsDimWithOneOrTwoSegmentPairs)
{
    // The idle ripple moves with the phase; several values, some far apart, show that the limits
    // hold beyond the first moment.
    for (const float phase : {0.0f, 1.3f, 40.0f, 777.7f})
    {
        SCOPED_TRACE(phase);
        EditorRig rig;
        rig.finishIntro();
        rig.editor->animationPhase = phase;
        // A precondition: if the editor weren't fully silent, live levels could add segments and
        // the limits below would mean nothing.
        ASSERT_NEAR(rig.editor->silence, 1.0f, 1e-6f);
        Painted painted(*rig.editor);
        const auto columns = matrixColumns(painted.context);
        ASSERT_EQ(columns.size(), 84u);
        for (const auto& [column, rects] : columns)
        {
            // Integer division hides an odd count here, but expectSegmentPairs catches it: three
            // rectangles give one pair, and it then demands exactly two.
            const int pairs = int(rects.size() / 2);
            EXPECT_TRUE(pairs == 1 || pairs == 2) << "column " << column;
            expectSegmentPairs(column, rects, pairs);
            for (const auto& r : rects)
            {
                EXPECT_TRUE(sameRgb(r.colour, Palette::dim));
                EXPECT_GE(r.colour.getAlpha(), juce::roundToInt(255 * 0.35));
                EXPECT_LE(r.colour.getAlpha(), juce::roundToInt(255 * 0.85));
            }
        }
    }
}

TEST(EditorPainting, LiveColumnsAreRedWhileCapturingAndBlueOtherwise)
{
    for (const int state : {int(TakeState::capturing), int(TakeState::idle)})
    {
        SCOPED_TRACE(state);
        EditorRig rig;
        rig.finishIntro();
        rig.processor->takeState.store(state);
        rig.tick();
        // Every ring entry at the ring's peak: full columns of eight pairs.
        std::fill(std::begin(rig.editor->levelRing), std::end(rig.editor->levelRing), 0.5f);
        // Level over peak is 1 in each column, hence the full eight pairs. Both are set after the
        // tick so that no fresh level gets into the ring.
        rig.editor->levelRingPeak = 0.5f;
        Painted painted(*rig.editor);
        const auto columns = matrixColumns(painted.context);
        ASSERT_EQ(columns.size(), 84u);
        for (const auto& [column, rects] : columns)
        {
            expectSegmentPairs(column, rects, 8);
            const auto colour = rects.front().colour;
            EXPECT_TRUE(sameRgb(colour, state == TakeState::capturing ? Palette::red : Palette::blue));
            // Columns grow more opaque to the right: 0.55 at column 0, 0.775 at column 42 and just
            // under 1 at column 83.
            expectAlpha(colour, 0.55 + 0.45 * column / 84.0);
        }
    }
}

TEST(EditorPainting, TakeViewShowsThePlayedPartInBlue)
{
    // 0.5 stands for a take playing at its middle, the negative value for no playback.
    for (const float position : {0.5f, -1.0f})
    {
        SCOPED_TRACE(position);
        EditorRig rig;
        rig.finishIntro();
        rig.publishTake(2.0);
        rig.tick();
        // A flat overview at its own peak gives each column segments to look at, so the colour
        // depends on the play position alone.
        std::fill(std::begin(rig.editor->takeOverview), std::end(rig.editor->takeOverview), 0.3f);
        rig.editor->overviewPeak = 0.3f;
        rig.editor->takeViewFade = 0.8f;
        rig.editor->playPosition = position;
        Painted painted(*rig.editor);
        const auto columns = matrixColumns(painted.context);
        ASSERT_EQ(columns.size(), 84u);
        for (const auto& [column, rects] : columns)
        {
            SCOPED_TRACE(column);
            const float x01 = float(column) / 84.0f;
            const auto colour = rects.front().colour;
            // A column counts as played once the position reaches its left edge. At 0.5 that
            // includes column 42, since 42 / 84 is exactly 0.5, with an alpha of 0.65 + 0.35 * 0.5
            // = 0.825; column 43 is still light.
            if (position >= 0.0f && position >= x01)
            {
                EXPECT_TRUE(sameRgb(colour, Palette::blue));
                expectAlpha(colour, 0.65 + 0.35 * x01);
            }
            else
            {
                EXPECT_TRUE(sameRgb(colour, Palette::light));
                // The unplayed part is dimmer during playback, which sets off the blue; without
                // playback the whole take is shown at 0.6.
                expectAlpha(colour, position >= 0.0f ? 0.35 : 0.6);
            }
        }
    }
}

TEST(EditorPainting, ChainRowLightsItsPillsByTheirConditions)
{
    struct Case
    {
        const char* name;
        float introSweep;
        bool audible;
        bool rendersReady;
        float finish;
        float iron;
        bool voicing;
        bool lit[5]; // RESTORE, RU-87, FINISH, IRON, OUT
    };
    // RESTORE needs an audible take, while FINISH also needs the renders and a setting above a
    // small threshold: 0.001 counts as off, 0.003 as on. IRON has the same threshold but doesn't
    // need a take. The intro rows light the pills step by step.
    const Case cases[] = {
        {"early in the intro, voicing on",
         0.25f,
         false,
         false,
         0.5f,
         0.15f,
         true,
         {false, false, false, false, false}},
        {"voicing pill from 0.3", 0.35f, false, false, 0.5f, 0.15f, true, {false, true, false, false, false}},
        {"iron from 0.6", 0.65f, false, false, 0.5f, 0.15f, true, {false, true, false, true, false}},
        {"after the intro, nothing playing",
         1.0f,
         false,
         false,
         0.5f,
         0.15f,
         true,
         {false, true, false, true, true}},
        {"take playing with renders", 1.0f, true, true, 0.5f, 0.15f, true, {true, true, true, true, true}},
        {"take playing without renders",
         1.0f,
         true,
         false,
         0.5f,
         0.15f,
         false,
         {true, false, false, true, true}},
        {"finish and iron one step above 0",
         1.0f,
         true,
         true,
         0.001f,
         0.001f,
         true,
         {true, true, false, false, true}},
        {"finish just above", 1.0f, true, true, 0.003f, 0.003f, true, {true, true, true, true, true}},
    };
    const char* const labels[] = {"RESTORE", "RU-87", "FINISH", "IRON", "OUT"};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EditorRig rig;
        setPlainValue(*rig.processor, "finish", c.finish);
        setPlainValue(*rig.processor, "iron", c.iron);
        setPlainValue(*rig.processor, "mic", c.voicing ? 1.0f : 0.0f);
        rig.processor->takeAudible.store(c.audible);
        rig.processor->rendersReady.store(c.rendersReady);
        // Nothing ticks between these settings and the painting, so the sweep stays where the row
        // puts it.
        rig.editor->introSweep = c.introSweep;
        Painted painted(*rig.editor);
        for (int i = 0; i < 5; ++i)
        {
            SCOPED_TRACE(labels[i]);
            // The pill's label: dark on a lit pill, dim on an unlit one; at 9 px in the pill's centre.
            const RecordingContext::TextRun* run = nullptr;
            // Text alone isn't enough to identify a pill, as the same words can appear elsewhere
            // in the editor; the 9 px height singles out the label.
            for (const auto& r : painted.context.texts)
                if (r.text == labels[i] && std::abs(r.height - 9.0f) < 1e-4f)
                    run = &r;
            ASSERT_NE(run, nullptr);
            EXPECT_TRUE(sameRgb(run->colour, c.lit[i] ? Palette::display : Palette::dim));
            // Five pills of 57.6 px with four gaps of 6 px fill the matrix's 312 px. A centred
            // label has to begin in the left half of its pill, which is what the two x checks use.
            const float pillX = 40.0f + float(i) * (57.6f + 6.0f);
            EXPECT_GT(run->firstGlyph.x, pillX);
            EXPECT_LT(run->firstGlyph.x, pillX + 57.6f / 2.0f);
            EXPECT_GT(run->firstGlyph.y, 206.0f);
            EXPECT_LT(run->firstGlyph.y, 230.0f);
        }
    }
}

TEST(EditorPainting, DropOverlayShowsItsMessageWhileFilesHover)
{
    for (const float alpha : {1.0f, 0.5f, 0.01f})
    {
        SCOPED_TRACE(alpha);
        EditorRig rig;
        // Set by hand with no tick after it: no files hover here, so a tick would pull the value
        // towards 0.
        rig.editor->dropOverlayAlpha = alpha;
        Painted painted(*rig.editor);
        const auto* run = painted.context.findText("DROP IT. I'LL TAKE IT FROM HERE");
        // The limit itself counts as hidden, so a nearly faded overlay leaves no text behind.
        if (alpha <= 0.01f)
        {
            EXPECT_EQ(run, nullptr);
            continue;
        }
        ASSERT_NE(run, nullptr);
        EXPECT_NEAR(run->height, 13.0f, 1e-4f);
        EXPECT_TRUE(sameRgb(run->colour, Palette::light));
        expectAlpha(run->colour, alpha);
    }
}

TEST(EditorPainting, QuipNoteIsDrawnOverTheChildrenUnlessAboutIsUp)
{
    EditorRig rig;
    rig.editor->quipNote.show("ok rockstar", juce::Colour(0xffecebe6u), true, true);
    {
        Painted painted(*rig.editor, true);
        // The note's lines are filled in its tilted frame.
        const auto& fills = painted.context.paths;
        EXPECT_TRUE(std::any_of(fills.begin(), fills.end(), [](const auto& f) { return f.transformed; }));
        // Anchored at the display's right minus 18 and its top plus 30.
        EXPECT_NEAR(rig.editor->quipNote.bounds.getRight(), 348.0f + 10.0f, 1e-3f);
        // The display's top is 66, so the anchor is at 96 and the bounds reach 8 px above it. On
        // the right the anchor is 366 - 18 = 348, with the bounds 10 px beyond.
        EXPECT_NEAR(rig.editor->quipNote.bounds.getY(), 96.0f - 8.0f, 1e-3f);
    }
    rig.editor->showAbout();
    rig.tick();
    ASSERT_TRUE(rig.editor->aboutOverlay.isVisible());
    // Painted with the same note still in place, so the empty recording comes from the about
    // overlay and not from a note that has ended.
    Painted hidden(*rig.editor, true);
    EXPECT_TRUE(hidden.context.texts.empty());
    EXPECT_TRUE(hidden.context.paths.empty());
    EXPECT_TRUE(rig.editor->quipNote.current.has_value()) << "the note waits, it is not cleared";
}
