#include "editor/wordmark.h"

#include "editor/fast_text.h"
#include "editor/typefaces.h"

#include <array>

namespace
{
// The laid-out word for one start, baseline and size: its glyph runs and its end x.
struct LaidOutWordmark
{
    float x = 0.0f, baselineY = 0.0f, size = 0.0f;
    GlyphRuns runs;
    float end = 0.0f;
};

void layOut(LaidOutWordmark& word)
{
    // Five pieces whose faces alternate, tracked as one word.
    static const char* const pieces[] = {"m", "i", "rela", "n", "e"};
    const float d = 0.03f * word.size;
    float x = word.x;

    word.runs.clear();
    for (int i = 0; i < 5; ++i)
    {
        const juce::String piece(pieces[i]);
        const auto font = (i == 1 || i == 3) ? displayMediumFont(word.size) : plainMediumFont(word.size);

        // One layout serves both: measured untracked at (0, 0), then moved to (x, baselineY) and
        // tracked. Moving adds the same offsets a layout at (x, baselineY) would, so the glyphs
        // land exactly where a second layout would put them.
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText(font, piece, 0.0f, 0.0f);
        const int count = glyphs.getNumGlyphs();
        const float width = glyphs.getBoundingBox(0, count, true).getWidth();
        glyphs.moveRangeOfGlyphs(0, count, x, word.baselineY);
        for (int j = 1; j < count; ++j)
            glyphs.moveRangeOfGlyphs(j, 1, -static_cast<float>(j) * d, 0.0f);
        word.runs.add(glyphs);

        x = x + width - d * static_cast<float>(piece.length());
    }
    word.end = x;
}
} // namespace

float drawWordmark(juce::Graphics& g, float x, float baselineY, float size)
{
    // The word is drawn at the same one or two places on every repaint: it is laid out once per
    // place and drawn from its glyph runs after that. One set per thread, so no locking.
    thread_local std::array<LaidOutWordmark, 4> laidOut;
    thread_local size_t nextSlot = 0;

    LaidOutWordmark* word = nullptr;
    for (auto& candidate : laidOut)
        if (!candidate.runs.empty() && juce::exactlyEqual(candidate.x, x) &&
            juce::exactlyEqual(candidate.baselineY, baselineY) && juce::exactlyEqual(candidate.size, size))
            word = &candidate;
    if (word == nullptr)
    {
        word = &laidOut[nextSlot];
        nextSlot = (nextSlot + 1) % laidOut.size();
        word->x = x;
        word->baselineY = baselineY;
        word->size = size;
        layOut(*word);
    }
    word->runs.draw(g);
    return word->end;
}
