#pragma once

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
