// The widgets paint their shapes through cheaper routes (merged paths, shapes kept between
// frames, clips held to each shape). Here each widget is also drawn the plain way, one JUCE call
// per shape in the order of its look, and the two images must agree pixel for pixel; the dial,
// whose cap gradient is filled in solid rows, to within two levels of 255 per channel.
#include "editor_test_helpers.h"

#include "editor/palette.h"
#include "editor/typefaces.h"
#include "editor/widgets.h"

#include <functional>

namespace
{
constexpr float pi = juce::MathConstants<float>::pi;
constexpr int dialTolerance = 2; // levels of 255, any channel, any pixel

void plainDial(juce::Graphics& g, int width, int height, float shownValue, float glow)
{
    // A margin of 4 on each side, held at zero for tiny sizes. The dial is a circle in the shorter
    // direction, centred in the other: 176 x 176 gives r = 84 around 88, 88, and 97 x 83 gives r =
    // 37.5 around 48.5, 41.5.
    const float w8 = static_cast<float>(juce::jmax(width - 8, 0));
    const float h8 = static_cast<float>(juce::jmax(height - 8, 0));
    const float size = juce::jmin(w8, h8), r = size / 2.0f;
    const float cx = 4.0f + w8 / 2.0f, cy = 4.0f + h8 / 2.0f;

    // The shadow is the same circle 3 lower, drawn first so that the face covers all but a
    // crescent at the bottom. At 176 it ends at 88 + 84 + 3 = 175, still inside the widget.
    g.setColour(Palette::outline);
    g.fillEllipse(cx - r, cy - r + 3.0f, size, size);
    g.setColour(Palette::face);
    g.fillEllipse(cx - r, cy - r, size, size);
    g.setColour(Palette::outline);
    g.drawEllipse(cx - r, cy - r, size, size, 1.0f);

    for (int i = 0; i < 60; ++i)
    {
        // Angles run clockwise from the top, hence sine for x and minus cosine for y: mark 15 has
        // a = pi / 2 and points right.
        const float a = static_cast<float>(i) * 2.0f * pi / 60.0f;
        const bool major = i % 5 == 0;
        // Every fifth mark starts further in and is thicker, and all end at the same radius. With
        // r = 84 the long ones run from 75.6 to 81.48 and the short ones from 78.12.
        const float r1 = (major ? 0.9f : 0.93f) * r, r2 = 0.97f * r;
        g.setColour(major ? Palette::label : Palette::outline);
        g.drawLine(cx + std::sin(a) * r1, cy - std::cos(a) * r1, cx + std::sin(a) * r2, cy - std::cos(a) * r2,
                   major ? 1.4f : 1.0f);
    }

    // The arcs start at 1.25 pi, the lower left, and run clockwise. The full track ends at 2.75
    // pi, the lower right, a sweep of 270 degrees with the gap at the bottom.
    const auto arc = [&](float to, float thickness)
    {
        juce::Path p;
        p.addCentredArc(cx, cy, 0.8f * r, 0.8f * r, 0.0f, 1.25f * pi, to, true);
        g.strokePath(
            p, juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    };
    g.setColour(Palette::track);
    arc(2.75f * pi, 3.5f);
    // The value is spread over that sweep: 0 gives 1.25 pi, 0.5 gives 2 pi, straight up, and 1
    // gives 2.75 pi. The pointer on the cap uses the same angle, so it lines up with the end of
    // the arc.
    const float valueAngle = 1.25f * pi + 1.5f * pi * shownValue;
    // The wide translucent arc goes under the narrow solid one, and shows as a halo on both sides
    // of it. At zero glow its alpha is zero and it leaves no trace.
    g.setColour(Palette::accent.withAlpha(0.18f * glow));
    arc(valueAngle, 10.0f);
    g.setColour(Palette::accent);
    arc(valueAngle, 3.5f);

    // Glow enlarges the cap by up to 2 %: with r = 84 its radius goes from 47.04 to 47.98. The
    // gradient ends and the pointer are measured from this radius and so grow with it.
    const float capR = (1.0f + 0.02f * glow) * 0.56f * r;
    g.setGradientFill(juce::ColourGradient(Palette::accent.brighter(0.12f), cx, cy - capR,
                                           Palette::accent.darker(0.1f), cx, cy + capR, false));
    g.fillEllipse(cx - capR, cy - capR, 2.0f * capR, 2.0f * capR);
    g.setColour(Palette::face);
    g.drawLine(cx + std::sin(valueAngle) * 0.45f * capR, cy - std::cos(valueAngle) * 0.45f * capR,
               cx + std::sin(valueAngle) * 0.86f * capR, cy - std::cos(valueAngle) * 0.86f * capR, 3.0f);
}

void plainKey(juce::Graphics& g, int width, int height, bool down, float ledLevel, const juce::String& text,
              const juce::String& caption)
{
    // A margin of 1 all round, and a body 3 lower than the space left, which makes room for the
    // edge under it. 108 x 70 gives a body of 106 x 65. The inner minimum stops the height from
    // going below zero in very low keys.
    const float w2 = static_cast<float>(juce::jmax(width - 2, 0));
    const float h2 = static_cast<float>(juce::jmax(height - 2, 0));
    // A press moves the body down by 2 while the edge stays put. In a 70 high key the edge ends at
    // 69 and the body at 66, or at 68 when pressed, so the visible lip shrinks from 3 to 1.
    const float hb = h2 - juce::jmin(h2, 3.0f), press = down ? 2.0f : 0.0f;
    g.setColour(Palette::outline);
    g.fillRoundedRectangle(1.0f, 4.0f, w2, hb, 10.0f);
    g.setColour(Palette::face);
    g.fillRoundedRectangle(1.0f, 1.0f + press, w2, hb, 10.0f);
    g.setColour(Palette::outline);
    g.drawRoundedRectangle(1.0f, 1.0f + press, w2, hb, 10.0f, 1.0f);

    // Text is inset by 10 at the sides and 8 above and below: 86 x 49 in a 108 x 70 key. In a 20 x
    // 12 key both sizes would be negative and are held at zero.
    const juce::Rectangle<float> area(11.0f, 9.0f + press, juce::jmax(w2 - 20.0f, 0.0f),
                                      juce::jmax(hb - 16.0f, 0.0f));
    g.setFont(monoFont(9.5f));
    g.setColour(Palette::label);
    // Caption and text share one area, at its top and bottom, and are shortened with an ellipsis
    // when too wide.
    g.drawText(caption, area, juce::Justification::topLeft, true);
    g.setFont(monoFont(10.5f));
    g.setColour(Palette::ink);
    g.drawText(text, area, juce::Justification::bottomLeft, true);

    // The lamp's left edge lies 17 in from the right edge of the body, at 90 for a width of 108.
    // The halo is twice as wide and starts 3.5 earlier, so both are centred on 93.5. The lamp
    // moves down with the body.
    const float lx = w2 + 1.0f - 17.0f, ly = 10.0f + press;
    g.setColour(Palette::accent.withAlpha(0.18f * ledLevel));
    g.fillEllipse(lx - 3.5f, ly - 3.5f, 14.0f, 14.0f);
    g.setColour(Palette::track.interpolatedWith(Palette::accent, ledLevel));
    g.fillEllipse(lx, ly, 7.0f, 7.0f);
}

void plainPill(juce::Graphics& g, int width, int height, bool primary, bool enabled, bool highlighted,
               bool down, const juce::String& text)
{
    const float w2 = static_cast<float>(juce::jmax(width - 2, 0));
    const float h2 = static_cast<float>(juce::jmax(height - 2, 0));
    const float hb = h2 - juce::jmin(h2, 3.0f), press = down ? 2.0f : 0.0f;
    // Fading is applied to each colour, not to the finished pill, so in a disabled one the edge
    // shows through the body. A single fade over the whole would give other pixels.
    const float alpha = enabled ? 1.0f : 0.45f;
    auto face = primary ? Palette::accent : Palette::face;
    // A disabled pill ignores hovering. The accent face is brightened more than the pale one.
    if (highlighted && enabled)
        face = face.brighter(primary ? 0.08f : 0.02f);
    g.setColour((primary ? Palette::accent.darker(0.35f) : Palette::outline).withMultipliedAlpha(alpha));
    g.fillRoundedRectangle(1.0f, 4.0f, w2, hb, 10.0f);
    g.setColour(face.withMultipliedAlpha(alpha));
    g.fillRoundedRectangle(1.0f, 1.0f + press, w2, hb, 10.0f);
    g.setColour((primary ? Palette::accent.darker(0.2f) : Palette::outline).withMultipliedAlpha(alpha));
    g.drawRoundedRectangle(1.0f, 1.0f + press, w2, hb, 10.0f, 1.0f);
    g.setColour((primary ? Palette::face : Palette::ink).withMultipliedAlpha(alpha));
    g.setFont(monoFont(10.5f));
    // The text is centred in the body itself, so it moves with a press.
    g.drawText(text, juce::Rectangle<float>(1.0f, 1.0f + press, w2, hb), juce::Justification::centred, true);
}

void plainLink(juce::Graphics& g, int width, int height, juce::Colour colour, int justification,
               bool highlighted, const juce::String& text)
{
    const auto font = monoFont(9.5f);
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    g.setFont(font);
    g.setColour(highlighted ? colour.darker(0.4f) : colour);
    g.drawText(text, juce::Rectangle<float>(0.0f, 0.0f, w, h), juce::Justification(justification), true);
    // The underline is drawn under the hovered link by hand, so it has to find where the text
    // starts. For a text 30 wide in a box of 52 that is 22 when right-aligned, 11 when centred and
    // 0 otherwise. A text wider than the box gives a negative start when right-aligned or centred,
    // and the clip cuts the line.
    if (highlighted)
    {
        const float tw = juce::GlyphArrangement::getStringWidth(font, text);
        const juce::Justification just(justification);
        const float x = just.testFlags(juce::Justification::right)                 ? w - tw
                        : just.testFlags(juce::Justification::horizontallyCentred) ? (w - tw) / 2.0f
                                                                                   : 0.0f;
        // The line lies 6 below the middle, at 16 in a link 20 high.
        g.fillRect(x, h / 2.0f + 6.0f, tw, 1.0f);
    }
}

// Both drawings at an offset inside a larger image, as the editor places its children, over an
// opaque card or over nothing. Returns the largest channel difference and where it is.
struct Difference
{
    // Zero means the images are identical, and the point then says nothing. Otherwise it is in
    // pixels of the whole image, with the offset and the scale included.
    int worst = 0;
    juce::Point<int> at;
};

Difference compareDrawings(int width, int height, bool opaque,
                           const std::function<void(juce::Graphics&)>& widget,
                           const std::function<void(juce::Graphics&)>& plain, float scale = 1.0f)
{
    // Both drawings go through this one function, each into a fresh image, so that they differ in
    // nothing but the painting.
    const auto draw = [&](const std::function<void(juce::Graphics&)>& paint)
    {
        // Sizes are scaled and then rounded: 176 + 20 at 1.25 makes 245 pixels.
        const auto scaled = [scale](int size) { return juce::roundToInt(static_cast<float>(size) * scale); };
        juce::Image image(juce::Image::ARGB, scaled(width + 20), scaled(height + 20), true,
                          juce::SoftwareImageType());
        juce::Graphics g(image);
        if (opaque)
            g.fillAll(Palette::card);
        // The order matters: the scale comes first, so the clip and the origin are given in
        // unscaled units, and the clip is set before the origin moves, so it is in the image's own
        // coordinates. At 1.25 the offset 7, 5 lands on 8.75, 6.25, between whole pixels.
        g.addTransform(juce::AffineTransform::scale(scale));
        // Parts outside the widget's bounds are cut off in both drawings alike, so a plain shape
        // that reaches past them is no difference.
        g.reduceClipRegion(7, 5, width, height);
        g.setOrigin(7, 5);
        paint(g);
        return image;
    };
    const auto a = draw(widget), b = draw(plain);
    Difference d;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const int diff = channelDifference(a.getPixelAt(x, y), b.getPixelAt(x, y));
            // Strictly greater, so the first of several equally bad pixels is the one reported.
            if (diff > d.worst)
                d = {diff, {x, y}};
        }
    return d;
}

TEST(WidgetsPlainDrawing, DialsMatchInEverySizeAndValue)
{
    struct Case
    {
        int w, h;
        float shownValue, glow;
    };
    // The sizes include uneven ones, one with a radius of just half a pixel (9 x 9) and an empty
    // one. In the last two cases the cap radius is 1.02 x 0.56 x 14 = 8.00 and 0.56 x 18 = 10.08.
    const Case cases[] = {
        {176, 176, 0.0f, 0.0f}, {176, 176, 0.62f, 1.0f}, {176, 176, 1.0f, 0.3f},  {176, 176, 0.31f, 0.0f},
        {80, 80, 0.15f, 0.0f},  {80, 80, 0.5f, 1.0f},    {80, 80, 0.999f, 0.07f}, {97, 83, 0.4f, 0.6f},
        {60, 120, 0.8f, 0.2f},  {9, 9, 0.5f, 1.0f},      {0, 0, 0.5f, 0.5f},
        // Caps just under and over the radius from which they are filled in rows.
        {36, 36, 0.7f, 1.0f},   {44, 44, 0.9f, 0.0f},
    };
    for (const auto& c : cases)
        for (const bool opaque : {true, false})
        {
            // A new dial for each case and background, so the first frame has nothing left over
            // from another case.
            Dial dial;
            dial.setSize(c.w, c.h);
            dial.shownValue = c.shownValue;
            dial.glow = c.glow;
            // Twice, so that whatever the dial keeps from its first frame is used in the second.
            for (int frame = 0; frame < 2; ++frame)
            {
                const auto d = compareDrawings(
                    c.w, c.h, opaque, [&](juce::Graphics& g) { dial.paint(g); },
                    [&](juce::Graphics& g) { plainDial(g, c.w, c.h, c.shownValue, c.glow); });
                EXPECT_LE(d.worst, dialTolerance)
                    << c.w << "x" << c.h << " value " << c.shownValue << " glow " << c.glow << " opaque "
                    << opaque << " frame " << frame << " at " << d.at.toString();
            }
        }
}

TEST(WidgetsPlainDrawing, DialFollowsChangesOfValueGlowAndSize)
{
    Dial dial;
    dial.setSize(176, 176);
    struct Step
    {
        int size;
        float shownValue, glow;
    };
    // One dial goes through all the steps, so whatever it kept for the step before must be dropped
    // or renewed when it no longer fits. The steps change the value, the glow and the size one at
    // a time, then value and glow together, then the size back to the first.
    const Step steps[] = {{176, 0.2f, 0.0f}, {176, 0.21f, 0.0f}, {176, 0.21f, 0.4f},
                          {80, 0.21f, 0.4f}, {80, 0.9f, 0.0f},   {176, 0.9f, 0.0f}};
    for (const auto& s : steps)
    {
        dial.setSize(s.size, s.size);
        dial.shownValue = s.shownValue;
        dial.glow = s.glow;
        const auto d = compareDrawings(
            s.size, s.size, true, [&](juce::Graphics& g) { dial.paint(g); },
            [&](juce::Graphics& g) { plainDial(g, s.size, s.size, s.shownValue, s.glow); });
        EXPECT_LE(d.worst, dialTolerance) << s.size << " value " << s.shownValue << " glow " << s.glow << " at "
                              << d.at.toString();
    }
}

TEST(WidgetsPlainDrawing, KeysMatchUpDownAndLit)
{
    struct Case
    {
        int w, h;
        bool down;
        float led;
        const char* text;
        const char* caption;
    };
    // The last two cases are tight: a 64 wide key leaves 42 for its text, which has to be
    // shortened, and the 20 x 12 key leaves no text area at all.
    const Case cases[] = {
        {108, 70, false, 0.0f, "capture", "2"},
        {108, 70, true, 1.0f, "u87", "1"},
        {108, 70, false, 0.37f, "restored", "3"},
        {108, 70, true, 0.0f, "stop", "2"},
        {64, 40, false, 0.8f, "a much longer text", "caption"},
        {20, 12, true, 0.5f, "x", "y"},
    };
    for (const auto& c : cases)
        for (const bool opaque : {true, false})
        {
            KeyButton key(c.text, c.caption);
            key.setSize(c.w, c.h);
            key.ledLevel = c.led;
            for (int frame = 0; frame < 2; ++frame)
            {
                const auto d = compareDrawings(
                    c.w, c.h, opaque, [&](juce::Graphics& g) { key.paintButton(g, false, c.down); },
                    [&](juce::Graphics& g) { plainKey(g, c.w, c.h, c.down, c.led, c.text, c.caption); });
                // Keys have no allowance: a single level in one channel of one pixel fails. The
                // second frame must come out the same as the first.
                EXPECT_EQ(d.worst, 0) << c.text << " down " << c.down << " led " << c.led << " opaque "
                                      << opaque << " at " << d.at.toString();
            }
        }
}

TEST(WidgetsPlainDrawing, KeyFollowsChangesOfItsTexts)
{
    KeyButton key("capture", "2");
    key.setSize(108, 70);
    // The same key is kept while first the text alone changes and then the caption alone, so a key
    // that watched just one of them would draw an old text. The lamp is left as constructed, which
    // the plain drawing takes to be unlit.
    const std::pair<const char*, const char*> steps[] = {{"capture", "2"}, {"stop", "2"}, {"stop", "9"}};
    for (const auto& step : steps)
    {
        const char* const text = step.first;
        const char* const caption = step.second;
        key.setButtonText(text);
        key.caption = caption;
        const auto d = compareDrawings(
            108, 70, true, [&](juce::Graphics& g) { key.paintButton(g, false, false); },
            [&](juce::Graphics& g) { plainKey(g, 108, 70, false, 0.0f, text, caption); });
        EXPECT_EQ(d.worst, 0) << text << " " << caption << " at " << d.at.toString();
    }
}

TEST(WidgetsPlainDrawing, PillsMatchInEveryScheme)
{
    // All sixteen combinations, also those that should look alike, such as a disabled pill with
    // and without hovering.
    for (const bool primary : {false, true})
        for (const bool enabled : {false, true})
            for (const bool highlighted : {false, true})
                for (const bool down : {false, true})
                {
                    mz::PillButton pill("Close");
                    pill.setSize(108, 40);
                    pill.primary = primary;
                    pill.setEnabled(enabled);
                    const auto d = compareDrawings(
                        108, 40, true, [&](juce::Graphics& g) { pill.paintButton(g, highlighted, down); },
                        [&](juce::Graphics& g)
                        { plainPill(g, 108, 40, primary, enabled, highlighted, down, "Close"); });
                    EXPECT_EQ(d.worst, 0)
                        << primary << enabled << highlighted << down << " at " << d.at.toString();
                }
}

TEST(WidgetsPlainDrawing, LinksMatchPlainAndHovered)
{
    // Kept as plain flags because plainLink takes an int, which also prints readably in a failure
    // message.
    const int justifications[] = {juce::Justification::centredRight, juce::Justification::centred,
                                  juce::Justification::centredLeft};
    for (const int justification : justifications)
        for (const bool highlighted : {false, true})
            for (const char* text : {"About", "a link far too long for it"})
            {
                mz::TextLink link(text);
                link.setSize(52, 20);
                link.colour = Palette::label;
                link.justification = justification;
                for (int frame = 0; frame < 2; ++frame)
                {
                    // Links are compared over a transparent image, so differences in alpha show up
                    // as well. The long text exercises both the ellipsis and an underline wider
                    // than the link.
                    const auto d = compareDrawings(
                        52, 20, false, [&](juce::Graphics& g) { link.paintButton(g, highlighted, false); },
                        [&](juce::Graphics& g)
                        { plainLink(g, 52, 20, Palette::label, justification, highlighted, text); });
                    EXPECT_EQ(d.worst, 0)
                        << justification << " " << highlighted << " " << text << " at " << d.at.toString();
                }
            }
}
// On a scaled display (desktop scaling) every shortcut that relies on whole pixels must give way.
TEST(WidgetsPlainDrawing, EveryWidgetMatchesOnScaledDisplays)
{
    // 1.25 and 1.5 put the offset and many edges between pixels, while 2 keeps them whole but
    // doubles every size. The widgets are made anew for each scale, so nothing kept at one scale
    // is tested at another.
    for (const float scale : {1.25f, 1.5f, 2.0f})
    {
        Dial dial;
        dial.setSize(176, 176);
        dial.shownValue = 0.62f;
        dial.glow = 0.5f;
        // The scale is passed to the comparison alone. The widget has to learn of it from the
        // graphics context it paints into.
        auto d = compareDrawings(
            176, 176, true, [&](juce::Graphics& g) { dial.paint(g); },
            [&](juce::Graphics& g) { plainDial(g, 176, 176, 0.62f, 0.5f); }, scale);
        EXPECT_LE(d.worst, dialTolerance) << "dial at " << scale << " at " << d.at.toString();

        KeyButton key("capture", "2");
        key.setSize(108, 70);
        key.ledLevel = 0.6f;
        d = compareDrawings(
            108, 70, true, [&](juce::Graphics& g) { key.paintButton(g, false, true); },
            [&](juce::Graphics& g) { plainKey(g, 108, 70, true, 0.6f, "capture", "2"); }, scale);
        EXPECT_EQ(d.worst, 0) << "key at " << scale << " at " << d.at.toString();

        mz::PillButton pill("Close");
        pill.setSize(108, 40);
        pill.primary = true;
        // The plain pill's flags are primary, enabled, hovered and pressed; the widget itself is
        // enabled by default.
        d = compareDrawings(
            108, 40, true, [&](juce::Graphics& g) { pill.paintButton(g, true, false); },
            [&](juce::Graphics& g) { plainPill(g, 108, 40, true, true, true, false, "Close"); }, scale);
        EXPECT_EQ(d.worst, 0) << "pill at " << scale << " at " << d.at.toString();
    }
}
} // namespace
