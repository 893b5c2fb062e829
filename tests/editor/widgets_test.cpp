// The widgets' drawing, checked at pixels whose colour the geometry fixes.
#include "editor_test_helpers.h"

#include "editor/palette.h"
#include "editor/typefaces.h"
#include "editor/widgets.h"

namespace
{
constexpr float pi = juce::MathConstants<float>::pi;

juce::Image paintInto(int w, int h, const std::function<void(juce::Graphics&)>& paint,
                      bool transparent = true)
{
    juce::Image image(juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    if (!transparent)
        g.fillAll(Palette::card);
    paint(g);
    return image;
}

bool near(juce::Colour actual, juce::Colour expected, int tolerance = 3)
{
    return channelDifference(actual, expected) <= tolerance;
}

TEST(Dial, IsARotaryDragWithoutTextBoxOver270Degrees)
{
    Dial dial;
    EXPECT_EQ(dial.getSliderStyle(), juce::Slider::RotaryVerticalDrag);
    EXPECT_EQ(dial.getTextBoxPosition(), juce::Slider::NoTextBox);
    const auto rotary = dial.getRotaryParameters();
    EXPECT_NEAR(rotary.startAngleRadians, 3.92699f, 1e-5);
    EXPECT_NEAR(rotary.endAngleRadians, 8.63938f, 1e-5);
    EXPECT_TRUE(rotary.stopAtEnd);
    EXPECT_EQ(dial.shownValue, 0.0f);
    EXPECT_EQ(dial.glow, 0.0f);
}

// A 176-pixel dial: r = 84 about (88, 88), track radius 67.2.
TEST(Dial, ValueArcCoversTheTrackUpToTheShownValue)
{
    const float cx = 88.0f, cy = 88.0f, trackRadius = 67.2f;
    const auto pointAt = [&](float angle)
    {
        return juce::Point<int>(juce::roundToInt(cx + std::sin(angle) * trackRadius - 0.5f),
                                juce::roundToInt(cy - std::cos(angle) * trackRadius - 0.5f));
    };
    struct Case
    {
        float shownValue;
        float angle; // where the track is sampled
        bool accent; // value arc there (else the bare track)
    };
    const Case cases[] = {
        {1.0f, 1.25f * pi + 0.02f, true}, // start of the arc
        {1.0f, 2.0f * pi, true},          // top
        {1.0f, 2.75f * pi - 0.02f, true}, // end: the full 270 degrees
        {0.5f, 2.0f * pi - 0.05f, true},  // just before half way
        {0.5f, 2.0f * pi + 0.1f, false},  // past the shown value
        {0.0f, 2.0f * pi, false},
    };
    for (const auto& c : cases)
    {
        Dial dial;
        dial.setSize(176, 176);
        dial.shownValue = c.shownValue;
        const auto image = paintInto(176, 176, [&dial](juce::Graphics& g) { dial.paint(g); });
        const auto p = pointAt(c.angle);
        const auto colour = image.getPixelAt(p.x, p.y);
        EXPECT_TRUE(near(colour, c.accent ? Palette::accent : Palette::track, 6))
            << "value " << c.shownValue << " angle " << c.angle << ": " << colour.toDisplayString(true);
    }
}

TEST(Dial, DrawsShadowFaceAndPointer)
{
    Dial dial;
    dial.setSize(176, 176);
    dial.shownValue = 0.5f; // pointer straight up
    const auto image = paintInto(176, 176, [&dial](juce::Graphics& g) { dial.paint(g); });
    // Face ring between the cap (radius 47.04) and the track (67.2), away from the ticks.
    EXPECT_TRUE(near(image.getPixelAt(88 + 57, 88), Palette::face));
    // The shadow shows 3 pixels below the face's lowest point (88 + 84).
    EXPECT_TRUE(near(image.getPixelAt(88, 88 + 85), Palette::outline, 6));
    EXPECT_EQ(image.getPixelAt(88, 88 + 88).getAlpha(), 0);
    // Pointer from 0.45 R to 0.86 R straight up, in the face colour over the cap.
    EXPECT_TRUE(near(image.getPixelAt(88, 88 - 30), Palette::face, 6));
    // Beside the pointer: the cap's gradient, blue.
    const auto cap = image.getPixelAt(88 - 20, 88);
    EXPECT_GT(cap.getBlue(), 200);
    EXPECT_LT(cap.getRed(), 80);
}

TEST(Dial, CapSwellsWithTheGlow)
{
    // An 80-pixel dial: r = 36 about (40, 40), cap radius 20.16 at glow 0 and 20.56 at glow 1.
    // The pixel spanning radii 20 to 21 right of the centre is covered 0.16 and 0.56 by the cap.
    int blueness[2] = {};
    for (const int glow : {0, 1})
    {
        Dial dial;
        dial.setSize(80, 80);
        dial.glow = static_cast<float>(glow);
        const auto image = paintInto(80, 80, [&dial](juce::Graphics& g) { dial.paint(g); });
        const auto edge = image.getPixelAt(40 + 20, 40);
        blueness[glow] = edge.getBlue() - edge.getRed();
        // Well inside the cap either way.
        const auto inside = image.getPixelAt(40 + 17, 40);
        EXPECT_GT(inside.getBlue() - inside.getRed(), 150) << glow;
    }
    // 0.4 more of the accent (blue minus red about 210) over the face.
    EXPECT_GT(blueness[1] - blueness[0], 50);
    EXPECT_LT(blueness[1] - blueness[0], 120);
}

// A 108 x 70 key: body (1, 1, 106, 65), side (1, 4, 106, 65), LED (90, 10) up and (90, 12) down.
TEST(KeyButton, PressMovesBodyAndLedTwoPixelsDown)
{
    struct Case
    {
        bool down;
        juce::Point<int> ledOnly;  // inside this state's LED, outside the other's
        juce::Point<int> ledOther; // inside the other state's LED only
        int lowRow;                // side only when up, inside the pressed body when down
    };
    const Case cases[] = {{false, {93, 10}, {93, 18}, 67}, {true, {93, 18}, {93, 10}, 66}};
    for (const auto& c : cases)
    {
        KeyButton key("capture", "2");
        key.setSize(108, 70);
        key.ledLevel = 1.0f;
        const auto image = paintInto(108, 70, [&](juce::Graphics& g) { key.paintButton(g, false, c.down); });
        EXPECT_TRUE(near(image.getPixelAt(c.ledOnly.x, c.ledOnly.y), Palette::accent, 8)) << c.down;
        EXPECT_FALSE(near(image.getPixelAt(c.ledOther.x, c.ledOther.y), Palette::accent, 40)) << c.down;
        const auto low = image.getPixelAt(54, c.lowRow);
        EXPECT_TRUE(near(low, c.down ? Palette::face : Palette::outline, 6))
            << c.down << " " << low.toDisplayString(true);
        // Row 1 is the body when up; above the pressed body (3) and the side (4) nothing is drawn.
        EXPECT_EQ(image.getPixelAt(54, 1).getAlpha(), c.down ? 0 : 255) << c.down;
    }
}

TEST(KeyButton, UnlitLedIsTheTrackColourAndLightsTowardTheAccent)
{
    for (const float level : {0.0f, 0.5f, 1.0f})
    {
        KeyButton key("u87", "1");
        key.setSize(108, 70);
        key.ledLevel = level;
        const auto image = paintInto(108, 70, [&](juce::Graphics& g) { key.paintButton(g, false, false); });
        const auto expected = Palette::track.interpolatedWith(Palette::accent, level);
        EXPECT_TRUE(near(image.getPixelAt(93, 13), expected, 4)) << level;
    }
    KeyButton key("u87", "1");
    EXPECT_TRUE(key.getClickingTogglesState());
    EXPECT_EQ(key.ledLevel, 0.0f);
}

TEST(PillButton, DisabledPillDrawsEveryPartAtAlpha115)
{
    struct Case
    {
        bool enabled;
        bool primary;
        int sideAlpha;
        juce::Colour side;
    };
    const Case cases[] = {
        {false, true, 115, Palette::accent.darker(0.35f)},
        {true, true, 255, Palette::accent.darker(0.35f)},
        {false, false, 115, Palette::outline},
        {true, false, 255, Palette::outline},
    };
    for (const auto& c : cases)
    {
        mz::PillButton pill("Close");
        pill.setSize(108, 48);
        pill.primary = c.primary;
        pill.setEnabled(c.enabled);
        const auto image = paintInto(108, 48, [&](juce::Graphics& g) { pill.paintButton(g, false, false); });
        // Row 46 is side only (side 4..49 clipped to 48, body 1..44).
        const auto side = image.getPixelAt(54, 46);
        EXPECT_EQ(side.getAlpha(), c.sideAlpha) << c.enabled << c.primary;
        EXPECT_TRUE(near(side.withAlpha(1.0f), c.side.withAlpha(1.0f), 3)) << c.enabled << c.primary;
        // Row 2 is body only (the side starts at 4), above the text.
        const auto body = image.getPixelAt(54, 2);
        const auto face = c.primary ? Palette::accent : Palette::face;
        EXPECT_NEAR(body.getAlpha(), c.sideAlpha, 1);
        EXPECT_TRUE(near(body.withAlpha(1.0f), face.withAlpha(1.0f), 3)) << c.enabled << c.primary;
    }
}

TEST(PillButton, HighlightBrightensTheFaceOnlyWhenEnabled)
{
    struct Case
    {
        bool primary, enabled;
        juce::Colour face;
    };
    const Case cases[] = {
        {true, true, Palette::accent.brighter(0.08f)},
        {false, true, Palette::face.brighter(0.02f)},
        {true, false, Palette::accent},
    };
    for (const auto& c : cases)
    {
        mz::PillButton pill("Close");
        pill.setSize(108, 48);
        pill.primary = c.primary;
        pill.setEnabled(c.enabled);
        const auto image = paintInto(108, 48, [&](juce::Graphics& g) { pill.paintButton(g, true, false); });
        EXPECT_TRUE(near(image.getPixelAt(54, 2).withAlpha(1.0f), c.face.withAlpha(1.0f), 2))
            << c.primary << c.enabled;
    }
}

TEST(TextLink, UnderlinesItsTextOnlyWhileHovered)
{
    mz::TextLink link("About");
    link.setSize(52, 20);
    link.colour = Palette::label;
    link.justification = juce::Justification::centredRight;
    const float tw = juce::GlyphArrangement::getStringWidth(monoFont(9.5f), "About");
    ASSERT_TRUE(std::isfinite(tw));
    ASSERT_GT(tw, 10.0f);
    const int underlineRow = 16; // h / 2 + 6

    const auto hovered = paintInto(52, 20, [&](juce::Graphics& g) { link.paintButton(g, true, false); });
    const auto plain = paintInto(52, 20, [&](juce::Graphics& g) { link.paintButton(g, false, false); });
    const int firstFull = static_cast<int>(std::ceil(52.0f - tw));
    for (int x = firstFull; x < 52; ++x)
    {
        EXPECT_TRUE(near(hovered.getPixelAt(x, underlineRow), Palette::label.darker(0.4f), 2)) << x;
        EXPECT_EQ(plain.getPixelAt(x, underlineRow).getAlpha(), 0) << x;
    }
    EXPECT_EQ(hovered.getPixelAt(firstFull - 2, underlineRow).getAlpha(), 0);

    // Centred and left justifications place the underline under the text too.
    struct Case
    {
        int justification;
        float left;
    };
    const Case cases[] = {{juce::Justification::centred, (52.0f - tw) / 2.0f},
                          {juce::Justification::centredLeft, 0.0f}};
    for (const auto& c : cases)
    {
        link.justification = c.justification;
        const auto image = paintInto(52, 20, [&](juce::Graphics& g) { link.paintButton(g, true, false); });
        const int first = static_cast<int>(std::ceil(c.left)),
                  last = static_cast<int>(std::floor(c.left + tw)) - 1;
        EXPECT_GT(image.getPixelAt(first, underlineRow).getAlpha(), 250) << c.justification;
        EXPECT_GT(image.getPixelAt(last, underlineRow).getAlpha(), 250) << c.justification;
        if (last + 2 < 52)
        {
            EXPECT_EQ(image.getPixelAt(last + 2, underlineRow).getAlpha(), 0) << c.justification;
        }
    }
}

} // namespace
