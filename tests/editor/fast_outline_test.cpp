// A rounded outline drawn from its kept stroke outline against the shape helper's own drawing.
#include "editor_test_helpers.h"

#include "editor/fast_outline.h"
#include "editor/fast_shapes.h"

#include <functional>

namespace
{
constexpr juce::uint32 background = 0xff101211u;

// Both sides of each comparison are painted here, so background, colour and scale are equal and a
// differing pixel can only come from how the outline was drawn.
juce::Image paintedWith(const std::function<void(juce::Graphics&)>& paint, float scale = 1.0f)
{
    // The software image type keeps both drawings in JUCE's own renderer instead of a platform's
    // native one.
    juce::Image image(juce::Image::ARGB, 400, 200, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.fillAll(juce::Colour(background));
    g.addTransform(juce::AffineTransform::scale(scale));
    g.setColour(juce::Colour(0xff2b2d2bu));
    paint(g);
    return image;
}
} // namespace

TEST(RoundedOutline, DrawsWhatTheShapeHelperDraws)
{
    // One kept outline follows the whole table, so each row also checks that it is made again.
    const struct
    {
        const char* name;
        juce::Rectangle<float> r;
        float corner, thickness, scale;
    } cases[] = {
        {"card", {8.0f, 8.0f, 376.0f, 184.0f}, 24.0f, 1.0f, 1.0f},
        {"pill on whole pixels", {40.0f, 150.0f, 57.6f, 24.0f}, 4.0f, 1.0f, 1.0f},
        {"pill at a fraction", {103.6f, 150.0f, 57.6f, 24.0f}, 4.0f, 1.0f, 1.0f},
        {"same pill again", {103.6f, 150.0f, 57.6f, 24.0f}, 4.0f, 1.0f, 1.0f},
        {"thicker", {103.6f, 150.0f, 57.6f, 24.0f}, 4.0f, 2.0f, 1.0f},
        {"larger corner", {103.6f, 150.0f, 57.6f, 24.0f}, 9.0f, 2.0f, 1.0f},
        {"half-pixel top", {20.0f, 20.5f, 100.0f, 40.25f}, 6.0f, 1.0f, 1.0f},
        {"too flat to split", {20.0f, 20.0f, 100.0f, 9.0f}, 4.0f, 1.0f, 1.0f},
        {"scaled context", {20.0f, 20.0f, 100.0f, 60.0f}, 8.0f, 1.0f, 1.5f},
    };
    // Declared outside the loop so that it carries its state from row to row: the fourth row
    // repeats the third exactly, the fifth changes only the thickness and the sixth only the
    // corner. The order of the rows is thus part of the test.
    RoundedOutline outline;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto expected =
            paintedWith([&](juce::Graphics& g) { drawRoundedRectangleFast(g, c.r, c.corner, c.thickness); }, c.scale);
        const auto drawn = paintedWith([&](juce::Graphics& g) { outline.draw(g, c.r, c.corner, c.thickness); }, c.scale);
        EXPECT_EQ(differingPixels(drawn, expected), 0);
        // Two blank images would also agree, so some ink is required as well.
        EXPECT_GT(inkedPixels(drawn, background), 50);
    }
}
