/*
 * Checks a note that types itself out beside an anchor, can draw an arrow and later wipes away,
 * and the rules for when it may appear. The tests set its fields and random seed directly: show()
 * makes the current note, its start time is then moved back, and draw() works out from the clock
 * how far it has come. A recording context keeps the text runs, clips, transforms and strokes,
 * which are compared with geometry worked out here. A second generator with the same seed predicts
 * the tilt and the picked texts.
 */
#include "editor/quip_note.h"
#include "editor/typefaces.h"
#include "recording_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

namespace
{
// The top 24 bits of a draw fit a float exactly, so the share stays below 1 and the tilt in [-7,
// -3). A draw of 0x80000000 gives 8388608 / 16777216 = 0.5 and a tilt of -5 degrees. All 32 bits
// could round up to 1 and reach -3.
float tiltFrom(std::mt19937& rng)
{
    return static_cast<float>(rng() >> 8) / 16777216.0f * 4.0f - 7.0f;
}

float polylineLength(const juce::Path& path)
{
    float total = 0.0f;
    for (juce::PathFlatteningIterator it(path, {}, 0.01f); it.next();)
        total += juce::Point<float>(it.x1, it.y1).getDistanceFrom({it.x2, it.y2});
    return total;
}

// Reads x1, y1 of each element, which is the point itself for a move or a line but the first
// control point for a curve. Use it only on paths made of straight pieces.
std::vector<juce::Point<float>> pointsOf(const juce::Path& path)
{
    std::vector<juce::Point<float>> points;
    for (juce::Path::Iterator it(path); it.next();)
        points.emplace_back(it.x1, it.y1);
    return points;
}

// Width of the widest line as the note measures it: the glyph box, spaces included, plus the
// 0.48 px spread per character.
float textWidth(const juce::StringArray& lines)
{
    const auto font = handwrittenFont(24.0f);
    float widest = 0.0f;
    for (const auto& line : lines)
    {
        juce::GlyphArrangement layout;
        layout.addLineOfText(font, line, 0.0f, 0.0f);
        widest = std::max(widest, layout.getBoundingBox(0, layout.getNumGlyphs(), true).getWidth() +
                                      0.48f * float(line.length()));
    }
    return widest;
}

// The top right corner of the text block, which grows to the left and downwards from here.
const juce::Point<float> anchor{348.0f, 96.0f};

// Members are built in the order they are declared: the context needs the image and the graphics
// needs the context, so they must not be reordered.
struct Canvas
{
    Canvas() : image(juce::Image::ARGB, 392, 600, true, juce::SoftwareImageType()), context(image), g(context)
    {
    }
    juce::Image image;
    RecordingContext context;
    juce::Graphics g;
};

// The note is forced so that the busy, time and count rules can't refuse it, since current must
// exist before its start time is changed.
void showAt(QuipNote& note, const juce::String& text, bool arrow, double secondsAgo)
{
    note.show(text, juce::Colour(0xffecebe6u), arrow, true);
    note.current->shownAt = QuipNote::now() - secondsAgo;
}
} // namespace

TEST(QuipNoteShow, RefusesUnforcedNotesWhileBusyTooSoonOrAfterSix)
{
    struct Case
    {
        const char* name;
        bool noteVisible;
        double secondsSinceLast; // < 0: never shown
        int shownCount;
        bool forced;
        bool shows;
    };
    // The time rows lie 0.1 s either side of 25 s, which leaves room for the clock to move between
    // setting the time and asking. A count of 5 still lets a sixth note through, and 6 stops it.
    // Forcing skips all three limits but still counts, so the last row ends at 7.
    const Case cases[] = {
        {"first ever", false, -1.0, 0, false, true},
        {"a note is visible", true, 30.0, 1, false, false},
        {"24.9 s after the last", false, 24.9, 1, false, false},
        {"25.1 s after the last", false, 25.1, 1, false, true},
        {"fifth shown", false, 40.0, 5, false, true},
        {"six shown", false, 40.0, 6, false, false},
        {"forced over a visible note, soon, after six", true, 1.0, 6, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        QuipNote note;
        note.rng.seed(11);
        if (c.noteVisible)
            note.current =
                ActiveQuip{"old", juce::Colours::red, false, -5.0f, QuipNote::now(), 3.6, 0.0, false};
        if (c.secondsSinceLast >= 0.0)
            note.lastShownAt = QuipNote::now() - c.secondsSinceLast;
        note.shownCount = c.shownCount;
        const double lastBefore = note.lastShownAt;

        const double before = QuipNote::now();
        note.show("new", juce::Colour(0xffe8322bu), true, c.forced);
        const double after = QuipNote::now();

        // Starts from the note's seed and takes one draw only where a note is shown. Comparing the
        // next value of both generators at the end then catches an extra draw as well as a missing
        // one.
        std::mt19937 replica(11);
        if (c.shows)
        {
            ASSERT_TRUE(note.current.has_value());
            EXPECT_EQ(note.current->text, juce::String("new"));
            EXPECT_EQ(note.current->colour, juce::Colour(0xffe8322bu));
            EXPECT_TRUE(note.current->arrow);
            EXPECT_FALSE(note.current->dismissed);
            EXPECT_DOUBLE_EQ(note.current->lifetime, 3.6);
            EXPECT_GE(note.current->shownAt, before);
            EXPECT_LE(note.current->shownAt, after);
            EXPECT_DOUBLE_EQ(note.lastShownAt, note.current->shownAt);
            EXPECT_EQ(note.shownCount, c.shownCount + 1);
            const float tilt = tiltFrom(replica);
            EXPECT_FLOAT_EQ(note.current->tiltDegrees, tilt);
            EXPECT_GE(tilt, -7.0f);
            EXPECT_LT(tilt, -3.0f);
        }
        else
        {
            EXPECT_EQ(note.current.has_value(), c.noteVisible);
            if (c.noteVisible)
            {
                EXPECT_EQ(note.current->text, juce::String("old"));
            }
            EXPECT_EQ(note.shownCount, c.shownCount);
            EXPECT_DOUBLE_EQ(note.lastShownAt, lastBefore);
        }
        EXPECT_EQ(note.rng(), replica()) << "one draw for the tilt of a shown note, none for a refusal";
    }
}

TEST(QuipNotePick, TakesTheNextDrawModuloTheListSize)
{
    const char* const one[] = {"only"};
    const char* const three[] = {"a", "b", "c"};
    const char* const six[] = {"1", "2", "3", "4", "5", "6"};
    for (std::uint32_t seed : {1u, 2u, 99u, 12345u})
    {
        SCOPED_TRACE(seed);
        QuipNote note;
        note.rng.seed(seed);
        std::mt19937 replica(seed);
        EXPECT_EQ(note.pickQuip(one), juce::String("only"));
        replica.discard(1); // the single entry still costs a draw
        EXPECT_EQ(note.pickQuip(three), juce::String(three[replica() % 3u]));
        EXPECT_EQ(note.pickQuip(six), juce::String(six[replica() % 6u]));
        EXPECT_EQ(note.rng(), replica());
    }
    QuipNote note;
    // An empty list has to be caught before the modulo, as a remainder by 0 is undefined; it gives
    // an empty string.
    EXPECT_EQ(note.pickQuip(nullptr, 0), juce::String());
}

TEST(QuipNoteDraw, WithoutANoteDrawsNothingAndKeepsItsBounds)
{
    Canvas canvas;
    QuipNote note;
    note.bounds = {1.0f, 2.0f, 3.0f, 4.0f};
    EXPECT_FALSE(note.draw(canvas.g, anchor));
    EXPECT_EQ(note.bounds, juce::Rectangle<float>(1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_TRUE(canvas.context.texts.empty());
    EXPECT_TRUE(canvas.context.strokes.empty());
}

TEST(QuipNoteDraw, LaysOutUpperCaseLinesRightAlignedAtTheAnchor)
{
    Canvas canvas;
    QuipNote note;
    note.rng.seed(4);
    // At 0.02 s the typing has barely begun, yet both whole lines are found below: the text is
    // drawn in full and the clip does the typing.
    showAt(note, "easy,\ntiger", false, 0.02);
    ASSERT_TRUE(note.draw(canvas.g, anchor));

    const float m = textWidth({"EASY,", "TIGER"});
    const float lh = 0.98f * 24.0f;
    const float h = 2.0f * lh;
    const float left = anchor.x - m;
    // The bounds reach past the text by 56 px on the left, 8 above, 10 on the right (66 - 56) and
    // 38 below (46 - 8). They are this large even though the note has no arrow.
    EXPECT_NEAR(note.bounds.getX(), left - 56.0f, 1e-3f);
    EXPECT_NEAR(note.bounds.getY(), anchor.y - 8.0f, 1e-3f);
    EXPECT_NEAR(note.bounds.getWidth(), m + 66.0f, 1e-3f);
    EXPECT_NEAR(note.bounds.getHeight(), h + 46.0f, 1e-3f);

    const auto* first = canvas.context.findRun(handwrittenFont(24.0f), "EASY,");
    const auto* second = canvas.context.findRun(handwrittenFont(24.0f), "TIGER");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NEAR(first->height, 24.0f, 1e-4f);
    // Baselines sit 4 px above the bottom of each 23.52 px line: 115.52 and 139.04 for an anchor
    // at 96.
    EXPECT_NEAR(first->firstGlyph.y, anchor.y + lh - 4.0f, 1e-3f);
    EXPECT_NEAR(second->firstGlyph.y, anchor.y + 2.0f * lh - 4.0f, 1e-3f);
    EXPECT_NEAR(first->firstGlyph.x, left, 1e-3f);

    // Wobble frame 0 at t < 0.14 s: a pure rotation by the tilt about the text block's centre.
    ASSERT_FALSE(canvas.context.transforms.empty());
    const auto& transform = canvas.context.transforms.front();
    // A rotation is fixed by its centre, which must stay put, and by where one other point goes.
    // With a tilt of -5 degrees, the point 10 px to the right lands 9.96 px right and 0.87 px up,
    // since y grows downwards.
    const juce::Point<float> centre{left + m / 2.0f, anchor.y + h / 2.0f};
    const float angle = note.current->tiltDegrees * 0.017453292f;
    EXPECT_NEAR(centre.transformedBy(transform).getDistanceFrom(centre), 0.0f, 1e-3f);
    const auto moved = (centre + juce::Point<float>(10.0f, 0.0f)).transformedBy(transform);
    EXPECT_NEAR(moved.x, centre.x + 10.0f * std::cos(angle), 1e-3f);
    EXPECT_NEAR(moved.y, centre.y + 10.0f * std::sin(angle), 1e-3f);
}

TEST(QuipNoteDraw, ClipUncoversWhileTypingAndWipesAsItGoes)
{
    struct Case
    {
        const char* name;
        double age;                 // seconds since shown
        double dismissedAgo;        // < 0: not dismissed
        std::optional<double> from; // left edge as a share of the text width; empty: not drawn
        double width;               // clip width as a share of the text width, plus 6 px
        int inkAlpha;
    };
    // While typing, the left edge stays at 0 and the width grows. While wiping, the left edge
    // moves in steps and from + width stays 1, so the right edge holds. A click wipes in sixths
    // over about 0.75 s: 0.5 s gives step 4 and 0.74 s step 5. It also fades the ink, 255 * (1 -
    // 0.8 * 4/6) = 119 and 255 * (1 - 0.8 * 5/6) = 85, while a wipe by age keeps it at 255.
    const Case cases[] = {
        {"just shown", 0.0, -1.0, 0.0, 0.0, 255},
        {"half typed", 0.53, -1.0, 0.0, 0.5, 255},
        {"typed", 1.2, -1.0, 0.0, 1.0, 255},
        {"still whole before its wipe", 4.55, -1.0, 0.0, 1.0, 255},
        {"six eighths wiped at 5.0 s", 5.0, -1.0, 0.75, 0.25, 255},
        {"gone at 5.12 s", 5.12, -1.0, std::nullopt, 0.0, 0},
        {"clicked 0.5 s ago", 2.0, 0.5, 4.0 / 6.0, 2.0 / 6.0, 119},
        {"clicked 0.74 s ago", 2.0, 0.74, 5.0 / 6.0, 1.0 / 6.0, 85},
        {"clicked 0.76 s ago", 2.0, 0.76, std::nullopt, 0.0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Canvas canvas;
        QuipNote note;
        note.rng.seed(8);
        showAt(note, "that's the one", false, c.age);
        if (c.dismissedAgo >= 0.0)
        {
            note.current->dismissed = true;
            note.current->dismissedAt = QuipNote::now() - c.dismissedAgo;
        }
        const bool drawn = note.draw(canvas.g, anchor);
        // Once its wipe is over, draw() drops the note and returns false, so there is no clip or
        // text to look at.
        if (!c.from)
        {
            EXPECT_FALSE(drawn);
            EXPECT_FALSE(note.current.has_value());
            continue;
        }
        ASSERT_TRUE(drawn);
        const float m = textWidth({"THAT'S THE ONE"});
        const float left = anchor.x - m;
        // The note's clip is the first one given in its tilted frame.
        const auto& clips = canvas.context.clips;
        // clips and clipsTransformed run in parallel, so the position found in one picks the clip
        // in the other. The end position must be ruled out before it is used as an index.
        const auto tilted = std::find(canvas.context.clipsTransformed.begin(),
                                      canvas.context.clipsTransformed.end(), true);
        ASSERT_NE(tilted, canvas.context.clipsTransformed.end());
        const auto clip = clips[size_t(tilted - canvas.context.clipsTransformed.begin())];
        EXPECT_EQ(clip.getX(), juce::roundToInt(left + float(*c.from) * m));
        EXPECT_EQ(clip.getY(), juce::roundToInt(anchor.y - 8.0f));
        EXPECT_EQ(clip.getWidth(), juce::roundToInt(float(c.width) * m + 6.0f));
        EXPECT_EQ(clip.getHeight(), juce::roundToInt(0.98f * 24.0f + 16.0f));
        const auto* text = canvas.context.findRun(handwrittenFont(24.0f), "THAT'S THE ONE");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(int(text->colour.getAlpha()), c.inkAlpha);
    }
}

TEST(QuipNoteDraw, ArrowDrawsItselfOnShaftFirst)
{
    // The arrow's two strokes for wobble frame w, built from their points.
    const auto arrowFor = [](float left, int w)
    {
        // p is -0.5 for frames 0 and 2 and 0.5 for frame 1; s is 1 for frame 2 and -0.6 otherwise.
        // The shaft starts 4 px inside the text's left edge and runs down to the left.
        const float p = float(w % 2) - 0.5f;
        const float s = w == 2 ? 1.0f : -0.6f;
        const float Y = anchor.y;
        juce::Path shaft;
        shaft.startNewSubPath(left + 4.0f + p, Y + 20.0f);
        shaft.cubicTo(left - 9.0f, Y + 22.0f + s, left - 30.0f + p, Y + 35.0f, left - 34.0f, Y + 48.0f + s);
        juce::Path head;
        head.startNewSubPath(left - 38.0f + s, Y + 36.0f);
        head.lineTo(left - 34.0f, Y + 49.0f);
        head.lineTo(left - 21.0f, Y + 45.0f + p);
        return std::pair{shaft, head};
    };
    const float left = anchor.x - textWidth({"OK ROCKSTAR"});

    {
        SCOPED_TRACE("without arrow");
        Canvas canvas;
        QuipNote note;
        // At 1.5 s an arrow would be complete, as the last block shows for 1.3 s, so an empty list
        // means that none was asked for.
        showAt(note, "ok rockstar", false, 1.5);
        ASSERT_TRUE(note.draw(canvas.g, anchor));
        EXPECT_TRUE(canvas.context.strokes.empty());
    }
    {
        SCOPED_TRACE("not yet revealed at 0.4 s");
        Canvas canvas;
        QuipNote note;
        showAt(note, "ok rockstar", true, 0.4);
        ASSERT_TRUE(note.draw(canvas.g, anchor));
        EXPECT_TRUE(canvas.context.strokes.empty());
    }
    {
        SCOPED_TRACE("half at 0.85 s (frame 2)");
        Canvas canvas;
        QuipNote note;
        showAt(note, "ok rockstar", true, 0.85);
        ASSERT_TRUE(note.draw(canvas.g, anchor));
        const auto [shaft, head] = arrowFor(left, 2);
        const float a = shaft.getLength({}, 0.6f);
        const float b = head.getLength({}, 0.6f);
        ASSERT_LT(0.5f * (a + b), a) << "half the arrow lies within the shaft";
        ASSERT_EQ(canvas.context.strokes.size(), 1u);
        EXPECT_NEAR(canvas.context.strokes[0].thickness, 2.6f, 1e-6f);
        // The slack of 2 % of the whole length covers the clock moving on before draw() reads it,
        // and chords standing in for the curve.
        EXPECT_NEAR(polylineLength(canvas.context.strokes[0].path), 0.5f * (a + b), 0.02f * (a + b));
        EXPECT_EQ(pointsOf(canvas.context.strokes[0].path).front(), shaft.getPointAlongPath(0.0f));
    }
    {
        SCOPED_TRACE("whole at 1.3 s (frame 1)");
        Canvas canvas;
        QuipNote note;
        showAt(note, "ok rockstar", true, 1.3);
        ASSERT_TRUE(note.draw(canvas.g, anchor));
        const auto [shaft, head] = arrowFor(left, 1);
        ASSERT_EQ(canvas.context.strokes.size(), 2u);
        EXPECT_NEAR(polylineLength(canvas.context.strokes[0].path), shaft.getLength({}, 0.6f), 0.5f);
        EXPECT_NEAR(polylineLength(canvas.context.strokes[1].path), head.getLength({}, 0.6f), 0.5f);
        // The shaft ends where the head's tip is.
        const auto shaftEnd = pointsOf(canvas.context.strokes[0].path).back();
        EXPECT_NEAR(shaftEnd.x, left - 34.0f, 1e-3f);
        EXPECT_NEAR(shaftEnd.y, anchor.y + 48.0f - 0.6f, 1e-3f);
        const auto headPoints = pointsOf(canvas.context.strokes[1].path);
        EXPECT_NEAR(headPoints.back().x, left - 21.0f, 1e-3f);
        EXPECT_NEAR(headPoints.back().y, anchor.y + 45.5f, 1e-3f);
    }
}

TEST(TruncatePath, FollowsThePathInStepsOfAboutOnePointFivePixels)
{
    juce::Path line;
    line.startNewSubPath(0.0f, 0.0f);
    line.lineTo(10.0f, 0.0f);
    juce::Path corner;
    corner.startNewSubPath(0.0f, 0.0f);
    corner.lineTo(4.0f, 0.0f);
    corner.lineTo(4.0f, 4.0f);

    struct Case
    {
        const char* name;
        const juce::Path* path;
        float length;
        std::vector<juce::Point<float>> expected;
    };
    // The number of steps is the length over 1.5 rounded down, but at least two: 3 gives 2 steps,
    // 10 gives 6 of 1.6667, and 1 gives 2 of 0.5. Lengths past the end are cut to the path's own,
    // 25 to 10. Points are spaced along the path, so the corner at (4, 0) is skipped: 4.5 px along
    // is (4, 0.5).
    const Case cases[] = {
        {"3 px of a line: three points", &line, 3.0f, {{0, 0}, {1.5f, 0}, {3, 0}}},
        {"more than the whole line",
         &line,
         25.0f,
         {{0, 0}, {1.6667f, 0}, {3.3333f, 0}, {5, 0}, {6.6667f, 0}, {8.3333f, 0}, {10, 0}}},
        {"round the corner", &corner, 6.0f, {{0, 0}, {1.5f, 0}, {3, 0}, {4, 0.5f}, {4, 2}}},
        {"a short length still gives three points", &line, 1.0f, {{0, 0}, {0.5f, 0}, {1, 0}}},
        {"nothing", &line, 0.0f, {}},
        {"negative", &line, -2.0f, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = truncatePathToLength(*c.path, c.length);
        const auto points = pointsOf(result);
        ASSERT_EQ(points.size(), c.expected.size());
        for (size_t i = 0; i < points.size(); ++i)
        {
            EXPECT_NEAR(points[i].x, c.expected[i].x, 1e-3f) << "point " << i;
            EXPECT_NEAR(points[i].y, c.expected[i].y, 1e-3f) << "point " << i;
        }
    }
    // Over the whole length the last point is the path's end, 10 px from the start.
    EXPECT_EQ(pointsOf(truncatePathToLength(line, 25.0f)).back(), juce::Point<float>(10.0f, 0.0f));
    EXPECT_TRUE(truncatePathToLength(juce::Path(), 5.0f).isEmpty());
}
