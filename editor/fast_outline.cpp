/*
 * Draws a rounded outline by filling a kept stroke path near the corners and two plain columns
 * between them. A scaled context, or fewer than two straight rows, goes to
 * drawRoundedRectangleFast and leaves the kept path alone. Otherwise the path is brought up to
 * date first, then drawn under two clips that stop where the columns begin.
 */
#include "editor/fast_outline.h"

#include "editor/fast_shapes.h"

#include <algorithm>
#include <cmath>

void RoundedOutline::draw(juce::Graphics& g, juce::Rectangle<float> r, float corner, float thickness)
{
    const float half = thickness * 0.5f;
    const float c = std::min({corner, r.getWidth() * 0.5f, r.getHeight() * 0.5f});
    // Rounding inwards leaves only whole rows clear of the curves: y 10, height 100, corner 12 and
    // thickness 1 give rows 23 up to, not including, 97.
    const int straightTop = static_cast<int>(std::ceil(r.getY() + c + half));
    const int straightBottom = static_cast<int>(std::floor(r.getBottom() - c - half));
    // The kept outline is made for a context of one pixel per unit, as the split needs too.
    if (!juce::exactlyEqual(g.getInternalContext().getPhysicalPixelScaleFactor(), 1.0f) ||
        straightBottom - straightTop < 2)
    {
        drawRoundedRectangleFast(g, r, corner, thickness);
        return;
    }

    if (r != madeFor || !juce::exactlyEqual(corner, madeCorner) || !juce::exactlyEqual(thickness, madeThickness))
    {
        // What strokePath would make of the rounded rectangle at this scale.
        juce::Path shape;
        shape.addRoundedRectangle(r, corner);
        outline.clear();
        juce::PathStrokeType(thickness).createStrokedPath(outline, shape, juce::AffineTransform(), 1.0f);
        madeFor = r;
        madeCorner = corner;
        madeThickness = thickness;
    }

    // The margin keeps the stroke's outer half and its soft edge pixels inside the clip.
    const auto box = r.expanded(half).getSmallestIntegerContainer().expanded(2);
    for (const auto cornerRows : {box.withBottom(straightTop), box.withTop(straightBottom)})
    {
        const juce::Graphics::ScopedSaveState state(g);
        if (g.reduceClipRegion(cornerRows))
            g.fillPath(outline);
    }
    const auto rows = static_cast<float>(straightBottom - straightTop);
    const auto y = static_cast<float>(straightTop);
    g.fillRect(r.getX() - half, y, thickness, rows);
    g.fillRect(r.getRight() - half, y, thickness, rows);
}
