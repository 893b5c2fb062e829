#pragma once

#include "editor/mirelane_editor.h"
#include "processor/mirelane_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

// A processor with its editor; the editor goes first, as when a host closes the window.
struct EditorFixture
{
    MirelaneProcessor processor;
    std::unique_ptr<MirelaneEditor> editor = std::make_unique<MirelaneEditor>(processor);

    ~EditorFixture() { editor.reset(); }
};

// Software renderer that remembers the font of every glyph run it draws, so a test sees which
// typefaces really reach the screen (fallback faces included).
class FontRecordingRenderer : public juce::LowLevelGraphicsSoftwareRenderer
{
  public:
    using juce::LowLevelGraphicsSoftwareRenderer::LowLevelGraphicsSoftwareRenderer;

    struct Run
    {
        juce::Font font;
        std::vector<juce::uint16> glyphs;
        std::vector<juce::Point<float>> positions;
    };

    void drawGlyphs(juce::Span<const juce::uint16> glyphs, juce::Span<const juce::Point<float>> positions,
                    const juce::AffineTransform& transform) override
    {
        runs.push_back({getFont(), {glyphs.begin(), glyphs.end()}, {positions.begin(), positions.end()}});
        juce::LowLevelGraphicsSoftwareRenderer::drawGlyphs(glyphs, positions, transform);
    }

    std::vector<Run> runs;
};

// Largest difference of one channel between two colours (0..255).
inline int channelDifference(juce::Colour a, juce::Colour b)
{
    return std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                     std::abs(a.getBlue() - b.getBlue()), std::abs(a.getAlpha() - b.getAlpha())});
}

// How many pixels of two images of one size differ at all.
inline int differingPixels(const juce::Image& a, const juce::Image& b)
{
    int differing = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y).getARGB() != b.getPixelAt(x, y).getARGB())
                ++differing;
    return differing;
}

// How many pixels differ from the plain background colour.
inline int inkedPixels(const juce::Image& image, juce::uint32 background)
{
    int inked = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getARGB() != background)
                ++inked;
    return inked;
}
