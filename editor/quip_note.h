#pragma once

#include "editor/fast_text.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstddef>
#include <optional>
#include <random>
#include <vector>

// The note being shown.
struct ActiveQuip
{
    juce::String text; // may hold line breaks
    juce::Colour colour;
    bool arrow = false;
    float tiltDegrees = 0.0f;
    double shownAt = 0.0; // note clock, seconds
    double lifetime = 3.6;
    double dismissedAt = 0.0; // meaningful only when dismissed
    bool dismissed = false;
};

// The handwritten remark over the take display: types itself in, wobbles, wipes itself away.
// Times are seconds of the note clock (now()). Also owns the editor's random generator.
class QuipNote
{
  public:
    // Starts a note. Unless forced, refused while a note is visible, within 25 s of the last
    // show, or once six notes have been shown.
    void show(const juce::String& text, juce::Colour colour, bool arrow, bool forced);

    // One of `count` texts, picked with the next draw of rng.
    juce::String pickQuip(const char* const* texts, std::size_t count);
    template <std::size_t N> juce::String pickQuip(const char* const (&texts)[N])
    {
        return pickQuip(texts, N);
    }

    // Draws the note with its text block's top right at `anchor`; false when no note is drawn.
    bool draw(juce::Graphics& g, juce::Point<float> anchor);

    // The note clock: seconds of the monotonic high-resolution counter.
    static double now();

    std::optional<ActiveQuip> current;
    juce::Rectangle<float> bounds; // last drawn area, editor coordinates, for hit-testing
    double lastShownAt = -1e9;
    int shownCount = 0;
    std::mt19937 rng;

  private:
    // Lines of the current text, shaped once at x 0 on baseline 0 with the glyph spread applied,
    // and the widest line's measured width.
    struct Layout
    {
        juce::String text;
        std::vector<GlyphRuns> lines;
        float width = 0.0f;
        bool valid = false;
    };
    void layOut(const juce::String& text, const juce::Font& font);
    Layout layout;
};

// A path along the first `length` units of `path`, resampled about every 1.5 px.
juce::Path truncatePathToLength(const juce::Path& path, float length);
