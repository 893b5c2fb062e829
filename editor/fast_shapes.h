#pragma once

#include "editor/fast_text.h"

#include <juce_graphics/juce_graphics.h>

// Cheaper ways to draw the editor's large rounded shapes with the same pixels. A rounded
// rectangle's rows between its corners are plain spans, so they are filled as rectangles and
// only the two corner bands go through the path rasteriser. The split is used only where it is
// exact: an unscaled, unrotated context and edges on whole pixels; otherwise the plain JUCE call
// draws it.

// Runs `draw` with the clip held to `area` grown by two pixels. JUCE's rasteriser sizes its edge
// table to the clip, so a small shape drawn under the whole window's clip costs as much as a
// large one; held to the shape's own area it costs what the shape covers. `area` must contain
// everything `draw` paints.
template <typename Draw> void drawWithin(juce::Graphics& g, juce::Rectangle<float> area, Draw&& draw)
{
    const juce::Graphics::ScopedSaveState state(g);
    if (g.reduceClipRegion(area.getSmallestIntegerContainer().expanded(2)))
        draw();
}

// Fills the rounded rectangle r (corner size as JUCE's fillRoundedRectangle takes it).
void fillRoundedRectangleFast(juce::Graphics& g, juce::Rectangle<float> r, float corner);

// Strokes its outline, `thickness` wide, as drawRoundedRectangle does.
void drawRoundedRectangleFast(juce::Graphics& g, juce::Rectangle<float> r, float corner, float thickness);

// Leaves out of the clip a part of the rounded rectangle that an opaque fill of it covers
// completely (the cross between its corners, one pixel in), so a layer drawn under that fill
// skips what the fill paints over anyway.
void excludeOpaqueInside(juce::Graphics& g, juce::Rectangle<float> r, float corner);

// The same for a circle of `radius` around (cx, cy).
void excludeOpaqueInsideCircle(juce::Graphics& g, float cx, float cy, float radius);

// A rounded rectangle's fill and outline kept as paths between frames: each is rebuilt only when
// its rectangle, corner, thickness or the pixel scale change. The fill's rows between the corners
// are filled as rectangles where that is exact (see above), so the rasteriser only works on the
// corner bands. Gives exactly the pixels of fillRoundedRectangle and drawRoundedRectangle.
class KeptRoundedRectangle
{
  public:
    // Fills r; rows in `skipRows` are left out (a layer under an opaque fill that covers them).
    void fill(juce::Graphics& g, juce::Rectangle<float> r, float corner, juce::Range<int> skipRows = {});

    void outline(juce::Graphics& g, juce::Rectangle<float> r, float corner, float thickness);

  private:
    struct Kept
    {
        juce::Rectangle<float> rect;
        float corner = -1.0f, thickness = -1.0f, accuracy = -1.0f;
        juce::Path path;
    };
    Kept filled, outlined;
};

// One line of text laid out as drawText lays it out (shortened with an ellipsis when asked,
// justified in its area) and kept until the text, the font or the area's size change; a frame
// then only hands the glyphs to the renderer.
class KeptTextLine
{
  public:
    void draw(juce::Graphics& g, const juce::String& text, const juce::Font& font,
              juce::Rectangle<float> area, juce::Justification justification, bool useEllipsis);

  private:
    juce::String text;
    juce::Font font{juce::FontOptions{}};
    float width = -1.0f, height = -1.0f;
    int justification = 0;
    bool useEllipsis = false, laidOut = false;
    GlyphRuns runs;
};
