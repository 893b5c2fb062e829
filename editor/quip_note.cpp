/*
 * Draws a short remark that types itself in, jitters and is wiped away again, with an optional
 * arrow. Starting a note only records its text, tilt and start time; each drawing call works out
 * the whole picture from the seconds elapsed since then, so no animation state is stepped between
 * frames. Shaped text is the one thing cached, and it is rebuilt when the text changes. The
 * drawing call also ends the note: once the wipe is complete it empties the slot, which lets an
 * unforced note in again.
 */
#include "editor/quip_note.h"

#include "editor/typefaces.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
// Jitter of the hand-drawn look, one row per wobble frame: dx, dy (pixels), dAngle (degrees).
constexpr float wobble[4][3] = {
    {0.0f, 0.0f, 0.0f},
    {1.0f, -0.6f, 0.9f},
    {-0.8f, 1.0f, -0.7f},
    {0.5f, 0.7f, 0.4f},
};

// Measuring and flattening share this tolerance, so the lengths worked out in draw() agree with
// those in truncatePathToLength().
constexpr float pathTolerance = 0.6f;
constexpr float glyphSpread = 0.48f;
} // namespace

// A forced note replaces the one on screen, and it still counts towards the six and restarts the
// 25 s wait.
void QuipNote::show(const juce::String& text, juce::Colour colour, bool arrow, bool forced)
{
    const double clockNow = now();
    if (!forced && (current.has_value() || clockNow - lastShownAt < 25.0 || shownCount >= 6))
        return;

    ++shownCount;
    lastShownAt = clockNow;

    const auto r = static_cast<std::uint32_t>(rng());
    // The top 24 bits become a fraction in [0, 1), so the tilt lies from -7 up to just under -3
    // degrees; a fraction of 0.5 gives -5.
    const float tilt = static_cast<float>(r >> 8) * (1.0f / 16777216.0f) * 4.0f - 7.0f;

    ActiveQuip quip;
    quip.text = text;
    quip.colour = colour;
    quip.arrow = arrow;
    quip.tiltDegrees = tilt;
    quip.shownAt = clockNow;
    quip.lifetime = 3.6;
    quip.dismissed = false;
    current = std::move(quip);
}

juce::String QuipNote::pickQuip(const char* const* texts, std::size_t count)
{
    // Drawn before the count is checked, so the generator advances even for an empty list.
    const auto r = static_cast<std::uint32_t>(rng());
    if (count == 0)
        return {};
    return juce::String(texts[r % count]);
}

double QuipNote::now()
{
    return juce::Time::getMillisecondCounterHiRes() * 0.001;
}

bool QuipNote::draw(juce::Graphics& g, juce::Point<float> anchor)
{
    if (!current.has_value())
        return false;

    ActiveQuip& quip = *current;
    const double clockNow = now();
    const double t = clockNow - quip.shownAt;

    // A new wobble row every 0.14 s: t = 0.5 gives 3. Adding 4 before the second remainder keeps
    // the index in 0..3 even for a negative t.
    const int w = ((static_cast<int>(t / 0.14) % 4) + 4) % 4;
    // Typing advances in 14 steps over one second: t = 0.25 gives 3/14 of the width.
    const double typed = std::min(1.0, std::floor(t / 0.07142857142857142) / 14.0);
    // The natural wipe starts one second after the lifetime and takes eight steps of 1/16 s: with
    // 3.6 s it runs from 4.6 s to 5.1 s.
    const double expire =
        t < quip.lifetime + 1.0 ? 0.0 : std::min(1.0, std::floor(16.0 * (t - quip.lifetime - 1.0)) * 0.125);
    // A dismissal wipes in six steps of 1/8 s, 0.75 s in all. dismissedAt must be a time of the
    // same note clock.
    const double gone =
        quip.dismissed ? std::min(1.0, std::floor(8.0 * (clockNow - quip.dismissedAt)) / 6.0) : 0.0;
    const double fade = std::max(expire, gone);
    if (fade >= 1.0)
    {
        current.reset();
        return false;
    }
    const double reveal = juce::jlimit(0.0, 1.0, (t - 0.5) / 0.7);

    const juce::Font font = handwrittenFont(24.0f);
    // The cache is keyed by text alone, which is enough because the font height here is constant.
    if (layout.text != quip.text || !layout.valid)
        layOut(quip.text, font);
    const float m = layout.width;
    const float lh = 0.98f * font.getHeight();
    const float h = static_cast<float>(layout.lines.size()) * lh;
    const float left = anchor.x - m;

    // Stored before the tilt is applied; the extra 56 pixels on the left make room for the arrow.
    bounds = {left - 56.0f, anchor.y - 8.0f, std::max(m + 20.0f, 0.0f) + 46.0f,
              std::max(h + 16.0f, 0.0f) + 30.0f};

    const float* jitter = wobble[w];
    const juce::Graphics::ScopedSaveState outer(g);
    const auto tilt = juce::AffineTransform::rotation((quip.tiltDegrees + jitter[2]) * 0.017453292f,
                                                      left + m / 2.0f, anchor.y + h / 2.0f)
                          .translated(jitter[0], jitter[1]);

    const float fadeF = static_cast<float>(fade);
    // Only a dismissal dims the ink, an expiry just wipes it: an opaque colour at gone = 0.5 is
    // drawn with alpha 153.
    const auto dimmedAlpha = std::min(255, juce::roundToInt(static_cast<float>(quip.colour.getAlpha()) *
                                                            (1.0f - 0.8f * static_cast<float>(gone))));
    const juce::Colour ink = quip.colour.withAlpha(static_cast<juce::uint8>(dimmedAlpha));

    {
        const juce::Graphics::ScopedSaveState inner(g);
        // Typing moves the right edge and fading moves the left one. With m = 100, typed = 1 and
        // fadeF = 0.5 the strip starts at left + 50 and is 56 wide.
        const juce::Rectangle<int> uncovered(
            juce::roundToInt(left + fadeF * m), juce::roundToInt(anchor.y - 8.0f),
            juce::roundToInt(std::max(0.0f, (static_cast<float>(typed) - fadeF) * m + 6.0f)),
            juce::roundToInt(std::max(h + 16.0f, 0.0f)));
        // A tilted clip is rasterised over the whole region it narrows: narrowed first to the box
        // around the tilted rectangle, it costs what it covers and clips the same pixels.
        g.reduceClipRegion(uncovered.toFloat().transformedBy(tilt).getSmallestIntegerContainer().expanded(2));
        // The transform comes before the second clip so that the strip tilts with the text. Both
        // end with this block, and the arrow below applies the tilt afresh.
        g.addTransform(tilt);
        g.reduceClipRegion(uncovered);
        g.setColour(ink);
        g.setFont(font);
        for (size_t i = 0; i < layout.lines.size(); ++i)
            layout.lines[i].draw(g, juce::AffineTransform::translation(
                                        left, anchor.y + static_cast<float>(i + 1) * lh - 4.0f));
    }

    if (quip.arrow && reveal > 0.0 && fade < 1.0)
    {
        const float L = left;
        const float Y = anchor.y;
        // The arrow's points shift with the same wobble frame as the text, so both jitter in step.
        const float p = static_cast<float>(w % 2) - 0.5f;
        const float s = w == 2 ? 1.0f : -0.6f;

        juce::Path shaft;
        shaft.startNewSubPath(L + 4.0f + p, Y + 20.0f);
        shaft.cubicTo(L - 9.0f, Y + 22.0f + s, L - 30.0f + p, Y + 35.0f, L - 34.0f, Y + 48.0f + s);
        juce::Path head;
        head.startNewSubPath(L - 38.0f + s, Y + 36.0f);
        head.lineTo(L - 34.0f, Y + 49.0f);
        head.lineTo(L - 21.0f, Y + 45.0f + p);

        const float a = shaft.getLength(juce::AffineTransform(), pathTolerance);
        const float b = head.getLength(juce::AffineTransform(), pathTolerance);
        // One drawn length is shared by both strokes, shaft first. With a = 60 and b = 30, a
        // reveal of 0.8 gives 72: the full shaft and 12 of the head. Fading shortens it in
        // reverse, head first.
        const float r = static_cast<float>((1.0 - fade) * reveal) * (a + b);

        const juce::PathStrokeType stroke(2.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
        // The arrow lies inside the note's tilted bounds: holding the clip there keeps the
        // rasteriser's work to that area instead of the whole window.
        g.reduceClipRegion(bounds.transformedBy(tilt).getSmallestIntegerContainer().expanded(4));
        g.addTransform(tilt);
        g.setColour(ink);
        g.strokePath(truncatePathToLength(shaft, std::min(a, r)), stroke);
        if (r > a)
            g.strokePath(truncatePathToLength(head, r - a), stroke);
    }
    return true;
}

void QuipNote::layOut(const juce::String& text, const juce::Font& font)
{
    // The note's text stays the same for its whole life: shape it once, not on every frame.
    layout.text = text;
    // layout.text keeps the original spelling, since draw() compares it with the note's text; only
    // the shaped lines are upper case.
    layout.lines.clear();
    layout.width = 0.0f;
    for (const auto& line : juce::StringArray::fromLines(text.toUpperCase()))
    {
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText(font, line, 0.0f, 0.0f);
        // Measured as laid out, before the glyphs are spread apart.
        const float width = glyphs.getBoundingBox(0, glyphs.getNumGlyphs(), true).getWidth() +
                            glyphSpread * static_cast<float>(line.length());
        layout.width = std::max(layout.width, width);
        // Glyph j moves by j spreads, which widens every gap equally: the glyph at index 10 moves
        // 4.8 pixels.
        for (int j = 0; j < glyphs.getNumGlyphs(); ++j)
            glyphs.moveRangeOfGlyphs(j, 1, glyphSpread * static_cast<float>(j), 0.0f);
        layout.lines.emplace_back();
        layout.lines.back().add(glyphs);
    }
    layout.valid = true;
}

// Lengths beyond the end give the whole path; zero or negative ones give an empty path. The result
// is a single open line, so separate subpaths would be joined.
juce::Path truncatePathToLength(const juce::Path& path, float length)
{
    juce::Path result;
    const float total = path.getLength(juce::AffineTransform(), pathTolerance);
    if (total <= 0.0f || length <= 0.0f)
        return result;

    const float len = std::min(total, length);
    // A length of 40 gives 26 steps, about 1.54 apart; very short lengths still get two.
    const int count = std::max(static_cast<int>(len / 1.5f), 2);

    struct Segment
    {
        float x1, y1, x2, y2, length;
    };
    std::vector<Segment> segments;
    for (juce::PathFlatteningIterator it(path, juce::AffineTransform(), pathTolerance); it.next();)
        segments.push_back(
            {it.x1, it.y1, it.x2, it.y2, juce::Point<float>(it.x1, it.y1).getDistanceFrom({it.x2, it.y2})});

    // Each point walks the segments from the start again, so its position depends on its own
    // distance only.
    const auto pointAt = [&segments](float d)
    {
        for (const auto& s : segments)
        {
            if (d <= s.length)
            {
                // A segment of no length would otherwise divide by zero.
                if (juce::approximatelyEqual(s.length, 0.0f))
                    return juce::Point<float>(s.x1, s.y1);
                return juce::Point<float>(s.x1 + (s.x2 - s.x1) * d / s.length,
                                          s.y1 + (s.y2 - s.y1) * d / s.length);
            }
            d -= s.length;
        }
        // Rounding can leave the last distance slightly past the final segment; it then lands on
        // the path's end.
        return segments.empty() ? juce::Point<float>()
                                : juce::Point<float>(segments.back().x2, segments.back().y2);
    };

    for (int i = 0; i <= count; ++i)
    {
        const auto point = pointAt(static_cast<float>(i) * len / static_cast<float>(count));
        if (i == 0)
            result.startNewSubPath(point);
        else
            result.lineTo(point);
    }
    return result;
}
