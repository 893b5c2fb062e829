#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <optional>
#include <vector>

// Text that is shaped only when it changes. Shaping a line (font lookup, HarfBuzz, locale) costs
// far more than drawing its glyphs, and the editor draws the same few lines on every tick.

// The glyph runs of a laid-out arrangement: the fonts, glyph numbers and positions that drawing
// it hands to the graphics context. Drawing the runs makes the same calls as drawing the
// arrangement, so the pixels are the same. Fonts must not be underlined (no underline is drawn).
class GlyphRuns
{
  public:
    // Appends the runs of `arrangement` as drawn with the identity transform.
    void add(const juce::GlyphArrangement& arrangement);
    void clear() { runs.clear(); }
    bool empty() const { return runs.empty(); }

    // Draws them as arrangement.draw(g, transform) would; the context keeps the last run's font.
    void draw(juce::Graphics& g, const juce::AffineTransform& transform = {}) const;

    struct Run
    {
        juce::Font font;
        std::vector<uint16_t> glyphs;
        std::vector<juce::Point<float>> positions;
    };

  private:
    std::vector<Run> runs;
};

using FontFace = juce::Font (*)(float height);

// One line drawn as juce::Graphics::drawText draws it (with ellipsis when too long) in
// face(height), shaped again only when its text, face, height, box size or justification change.
class TextLine
{
  public:
    void draw(juce::Graphics& g, FontFace face, float height, const juce::String& text,
              juce::Rectangle<float> area, juce::Justification justification);

    // The same, for a text that follows from one number: `makeText` is called only when `key`
    // differs from the last call's.
    template <typename MakeText>
    void drawFor(juce::Graphics& g, FontFace face, float height, double key, MakeText&& makeText,
                 juce::Rectangle<float> area, juce::Justification justification)
    {
        if (!keyed || !juce::exactlyEqual(key, textKey))
        {
            setText(makeText());
            keyed = true;
            textKey = key;
        }
        drawShown(g, face, height, area, justification);
    }

  private:
    void setText(const juce::String& text);
    void drawShown(juce::Graphics& g, FontFace face, float height, juce::Rectangle<float> area,
                   juce::Justification justification);

    juce::String shownText;
    bool keyed = false;
    double textKey = 0.0;
    bool shaped = false;
    FontFace shapedFace = nullptr;
    float shapedHeight = 0.0f, shapedWidth = 0.0f, shapedBoxHeight = 0.0f;
    int shapedJustification = 0;
    GlyphRuns runs;
};
