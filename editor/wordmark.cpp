#include "editor/wordmark.h"

#include "editor/typefaces.h"

float drawWordmark(juce::Graphics& g, float x, float baselineY, float size)
{
    // Five pieces whose faces alternate, tracked as one word.
    static const char* const pieces[] = {"m", "i", "rela", "n", "e"};
    const float d = 0.03f * size;

    for (int i = 0; i < 5; ++i)
    {
        const juce::String piece(pieces[i]);
        const auto font = (i == 1 || i == 3) ? displayMediumFont(size) : plainMediumFont(size);

        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText(font, piece, x, baselineY);
        for (int j = 1; j < glyphs.getNumGlyphs(); ++j)
            glyphs.moveRangeOfGlyphs(j, 1, -static_cast<float>(j) * d, 0.0f);
        glyphs.draw(g, juce::AffineTransform());

        juce::GlyphArrangement measure;
        measure.addLineOfText(font, piece, 0.0f, 0.0f);
        const float width = measure.getBoundingBox(0, measure.getNumGlyphs(), true).getWidth();
        x = x + width - d * static_cast<float>(piece.length());
    }
    return x;
}
