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

        // One layout serves both: measured untracked at (0, 0), then moved to (x, baselineY) and
        // tracked. Moving adds the same offsets a layout at (x, baselineY) would, so the glyphs
        // land exactly where a second layout would put them.
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText(font, piece, 0.0f, 0.0f);
        const int count = glyphs.getNumGlyphs();
        const float width = glyphs.getBoundingBox(0, count, true).getWidth();
        glyphs.moveRangeOfGlyphs(0, count, x, baselineY);
        for (int j = 1; j < count; ++j)
            glyphs.moveRangeOfGlyphs(j, 1, -static_cast<float>(j) * d, 0.0f);
        glyphs.draw(g, juce::AffineTransform());

        x = x + width - d * static_cast<float>(piece.length());
    }
    return x;
}
