// Text drawn from kept glyph runs against JUCE's own drawing of the same text, pixel for pixel.
#include "editor_test_helpers.h"

#include "editor/fast_text.h"
#include "editor/typefaces.h"
#include "editor/wordmark.h"

#include <cmath>
#include <functional>
#include <limits>

namespace
{
constexpr juce::uint32 background = 0xff101211u;

// The reference and the tested drawing both start from this background and ink colour, so only
// glyph shapes and places can make them differ.
juce::Image paintedWith(const std::function<void(juce::Graphics&)>& paint)
{
    juce::Image image(juce::Image::ARGB, 360, 120, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.fillAll(juce::Colour(background));
    g.setColour(juce::Colour(0xccedece5u));
    paint(g);
    return image;
}

// face is called with a height to get a font, so a case can name a face and a size apart, as
// TextLine::draw takes them.
struct TextCase
{
    const char* name;
    FontFace face;
    float height;
    const char* text;
    juce::Rectangle<float> area;
    juce::Justification justification;
};

// The boxes mix whole and fractional edges because a glyph that lands a fraction of a pixel away
// gets different edge pixels. The fourth text is far wider than its 150 px box and must be cut
// with an ellipsis just as JUCE cuts it.
const TextCase textCases[] = {
    {"left, whole pixels", monoFont, 9.5f, "READY  /  TAKE 0:12", {40.0f, 10.0f, 312.0f, 17.0f},
     juce::Justification::centredLeft},
    {"right, fractional box", monoFont, 19.0f, "-12.3 dB", {40.25f, 20.5f, 311.5f, 22.0f},
     juce::Justification::centredRight},
    {"centred", monoFont, 9.0f, "RESTORE", {40.0f, 60.0f, 57.6f, 24.0f}, juce::Justification::centred},
    {"too long: ellipsis", monoFont, 13.0f, "DROP IT. I'LL TAKE IT FROM HERE, AND MORE AND MORE",
     {10.0f, 80.0f, 150.0f, 20.0f}, juce::Justification::centred},
    {"another face", handwrittenFont, 24.0f, "EASY, TIGER", {5.0f, 5.0f, 300.0f, 40.0f},
     juce::Justification::topLeft},
    {"only spaces", monoFont, 11.0f, "   ", {10.0f, 10.0f, 100.0f, 20.0f}, juce::Justification::centred},
};

void drawWithJuce(juce::Graphics& g, const TextCase& c)
{
    g.setFont(c.face(c.height));
    // The true allows an ellipsis when the text is too wide, which the long case depends on.
    g.drawText(c.text, c.area, c.justification, true);
}
} // namespace

TEST(TextLine, DrawsTheSamePixelsAsDrawText)
{
    TextLine reused; // shaped again from case to case
    for (const auto& c : textCases)
    {
        SCOPED_TRACE(c.name);
        const auto expected = paintedWith([&](juce::Graphics& g) { drawWithJuce(g, c); });
        // A fresh line is drawn twice with equal inputs: the first drawing has to lay the text
        // out, the second shows that drawing again gives the same pixels. The reused line arrives
        // from the previous case's text, face and box instead.
        TextLine fresh;
        const auto first = paintedWith([&](juce::Graphics& g)
                                       { fresh.draw(g, c.face, c.height, c.text, c.area, c.justification); });
        const auto again = paintedWith([&](juce::Graphics& g)
                                       { fresh.draw(g, c.face, c.height, c.text, c.area, c.justification); });
        const auto changed = paintedWith([&](juce::Graphics& g)
                                         { reused.draw(g, c.face, c.height, c.text, c.area, c.justification); });
        EXPECT_EQ(differingPixels(first, expected), 0);
        EXPECT_EQ(differingPixels(again, expected), 0);
        EXPECT_EQ(differingPixels(changed, expected), 0);
        // Spaces leave no ink, so that case checks only that the images agree. For the others, ink
        // in the expected image proves that the agreement is not between blank ones.
        if (juce::String(c.text).trim().isNotEmpty())
        {
            EXPECT_GT(inkedPixels(expected, background), 20) << "the case draws something";
        }
    }
}

TEST(TextLine, FollowsEveryChangeOfItsInputs)
{
    // One line, each step changing one input; an outdated layout would show at once.
    const TextCase steps[] = {
        {"start", monoFont, 9.5f, "FINISH  70", {43.0f, 40.0f, 176.0f, 14.0f}, juce::Justification::centred},
        {"text", monoFont, 9.5f, "FINISH  71", {43.0f, 40.0f, 176.0f, 14.0f}, juce::Justification::centred},
        {"height", monoFont, 12.0f, "FINISH  71", {43.0f, 40.0f, 176.0f, 14.0f}, juce::Justification::centred},
        {"width", monoFont, 12.0f, "FINISH  71", {43.0f, 40.0f, 60.0f, 14.0f}, juce::Justification::centred},
        {"box height", monoFont, 12.0f, "FINISH  71", {43.0f, 40.0f, 60.0f, 40.0f}, juce::Justification::centred},
        {"position only", monoFont, 12.0f, "FINISH  71", {90.5f, 20.0f, 60.0f, 40.0f},
         juce::Justification::centred},
        {"justification", monoFont, 12.0f, "FINISH  71", {90.5f, 20.0f, 60.0f, 40.0f},
         juce::Justification::bottomRight},
        {"face", plainMediumFont, 12.0f, "FINISH  71", {90.5f, 20.0f, 60.0f, 40.0f},
         juce::Justification::bottomRight},
    };
    // It keeps its state through the steps, and the changes add up: the width step already has the
    // 12 px height and narrows the box from 176 to 60. The position step moves the same box to a
    // half-pixel left edge, 90.5.
    TextLine line;
    for (const auto& c : steps)
    {
        SCOPED_TRACE(c.name);
        const auto expected = paintedWith([&](juce::Graphics& g) { drawWithJuce(g, c); });
        const auto drawn = paintedWith([&](juce::Graphics& g)
                                       { line.draw(g, c.face, c.height, c.text, c.area, c.justification); });
        EXPECT_EQ(differingPixels(drawn, expected), 0);
    }
}

TEST(TextLine, MakesANumbersTextOnlyWhenTheNumberChanges)
{
    const juce::Rectangle<float> area{20.0f, 20.0f, 200.0f, 22.0f};
    TextLine line;
    int made = 0;
    // Repeated keys reuse the text; a key that is not equal to itself is made every time.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // madeAfter is the running total of calls. Going back to -12.3 after -12.4 costs a third call,
    // so only the latest key is remembered, not each key seen.
    const struct
    {
        double key;
        int madeAfter;
    } steps[] = {{-12.3, 1}, {-12.3, 1}, {-12.4, 2}, {-12.3, 3}, {-12.3, 3}, {nan, 4}, {nan, 5}};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.key);
        // Built outside the callback so that the expected drawing can use it without adding to the
        // count.
        const auto text = std::isnan(step.key) ? juce::String("-inf dB") : juce::String(step.key, 1) + " dB";
        const auto drawn = paintedWith(
            [&](juce::Graphics& g)
            {
                line.drawFor(
                    g, monoFont, 19.0f, step.key,
                    [&]
                    {
                        ++made;
                        return text;
                    },
                    area, juce::Justification::centredRight);
            });
        EXPECT_EQ(made, step.madeAfter);
        const auto expected = paintedWith(
            [&](juce::Graphics& g)
            {
                g.setFont(monoFont(19.0f));
                g.drawText(text, area, juce::Justification::centredRight, true);
            });
        EXPECT_EQ(differingPixels(drawn, expected), 0);
    }
}

TEST(Wordmark, KeepsEachPlaceItIsDrawnAtApart)
{
    // Laid out here directly, piece by piece, as the word is specified.
    const auto direct = [](juce::Graphics& g, float x, float baseline, float size)
    {
        const char* const pieces[] = {"m", "i", "rela", "n", "e"};
        // Letters are tightened by d, 0.81 px at size 27. In "rela" the four letters move left by
        // 0, 0.81, 1.62 and 2.43 px.
        const float d = 0.03f * size;
        for (int i = 0; i < 5; ++i)
        {
            const auto font = (i == 1 || i == 3) ? displayMediumFont(size) : plainMediumFont(size);
            juce::GlyphArrangement glyphs;
            glyphs.addLineOfText(font, pieces[i], x, baseline);
            for (int j = 1; j < glyphs.getNumGlyphs(); ++j)
                glyphs.moveRangeOfGlyphs(j, 1, -static_cast<float>(j) * d, 0.0f);
            glyphs.draw(g, juce::AffineTransform());
            // The width comes from a second, unmoved arrangement, since the first has been
            // tightened. The pen then goes back d for each letter, the last one included: "rela"
            // advances by its plain width less 3.24 px at size 27.
            juce::GlyphArrangement measure;
            measure.addLineOfText(font, pieces[i], 0.0f, 0.0f);
            x += measure.getBoundingBox(0, measure.getNumGlyphs(), true).getWidth() -
                 d * static_cast<float>(juce::String(pieces[i]).length());
        }
        return x;
    };
    // Header and About places alternating, then more places than are kept, then the first again.
    const struct
    {
        float x, baseline, size;
    } places[] = {{28.0f, 45.0f, 27.0f},  {40.0f, 84.0f, 27.0f}, {28.0f, 45.0f, 27.0f}, {40.0f, 84.0f, 27.0f},
                  {10.5f, 30.25f, 14.0f}, {12.0f, 60.0f, 27.0f}, {3.0f, 90.0f, 20.0f},  {50.0f, 70.0f, 27.0f},
                  {28.0f, 45.0f, 27.0f}};
    for (const auto& p : places)
    {
        SCOPED_TRACE(testing::Message() << p.x << ", " << p.baseline << ", " << p.size);
        // Both lambdas pass the end of the word out by reference, as the paint callback returns
        // nothing. The ends are compared with a small tolerance because they are sums of rounded
        // float widths.
        float expectedEnd = 0.0f, end = 0.0f;
        const auto expected =
            paintedWith([&](juce::Graphics& g) { expectedEnd = direct(g, p.x, p.baseline, p.size); });
        const auto drawn = paintedWith([&](juce::Graphics& g) { end = drawWordmark(g, p.x, p.baseline, p.size); });
        EXPECT_EQ(differingPixels(drawn, expected), 0);
        EXPECT_GT(inkedPixels(drawn, background), 100);
        EXPECT_NEAR(end, expectedEnd, 1e-4f);
    }
}
