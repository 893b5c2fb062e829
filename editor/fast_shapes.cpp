#include "editor/fast_shapes.h"

#include <algorithm>
#include <cmath>

namespace
{
bool isWhole(float v)
{
    return v == std::floor(v);
}

// The context maps one unit to one pixel without rotation, so whole coordinates are whole
// pixels and clip rows are pixel rows.
bool isPixelAligned(juce::Graphics& g)
{
    auto& context = g.getInternalContext();
    return context.getPhysicalPixelScaleFactor() == 1.0f;
}

struct Bands
{
    int top, bottom; // rows [top, bottom) lie between the corners
};

// Whole rows of r between the corner curves, grown by `spread` (half a stroke) outwards.
Bands straightRows(juce::Rectangle<float> r, float corner, float spread)
{
    const float c = std::min({corner, r.getWidth() * 0.5f, r.getHeight() * 0.5f});
    return {static_cast<int>(std::ceil(r.getY() + c + spread)),
            static_cast<int>(std::floor(r.getBottom() - c - spread))};
}

// Calls `draw` once with the clip held to the rows of `area` above `bands.top` and once to
// those from `bands.bottom` on; the path rasteriser then only works on those rows.
template <typename Draw>
void drawCornerBands(juce::Graphics& g, juce::Rectangle<float> area, Bands bands, Draw&& draw)
{
    const auto box = area.getSmallestIntegerContainer().expanded(2);
    for (const auto band : {box.withBottom(bands.top), box.withTop(bands.bottom)})
    {
        const juce::Graphics::ScopedSaveState state(g);
        if (g.reduceClipRegion(band))
            draw();
    }
}
} // namespace

void fillRoundedRectangleFast(juce::Graphics& g, juce::Rectangle<float> r, float corner)
{
    const auto bands = straightRows(r, corner, 0.0f);
    if (!isPixelAligned(g) || !isWhole(r.getX()) || !isWhole(r.getRight()) || bands.bottom - bands.top < 2)
    {
        drawWithin(g, r, [&] { g.fillRoundedRectangle(r, corner); });
        return;
    }
    drawCornerBands(g, r, bands, [&] { g.fillRoundedRectangle(r, corner); });
    g.fillRect(juce::Rectangle<int>(static_cast<int>(r.getX()), bands.top, static_cast<int>(r.getWidth()),
                                    bands.bottom - bands.top));
}

void drawRoundedRectangleFast(juce::Graphics& g, juce::Rectangle<float> r, float corner, float thickness)
{
    const float half = thickness * 0.5f;
    const auto bands = straightRows(r, corner, half);
    if (!isPixelAligned(g) || bands.bottom - bands.top < 2)
    {
        drawWithin(g, r.expanded(half), [&] { g.drawRoundedRectangle(r, corner, thickness); });
        return;
    }
    drawCornerBands(g, r.expanded(half), bands, [&] { g.drawRoundedRectangle(r, corner, thickness); });
    const auto rows = static_cast<float>(bands.bottom - bands.top);
    const auto y = static_cast<float>(bands.top);
    g.fillRect(r.getX() - half, y, thickness, rows);
    g.fillRect(r.getRight() - half, y, thickness, rows);
}

void excludeOpaqueInside(juce::Graphics& g, juce::Rectangle<float> r, float corner)
{
    const float c = std::min({corner, r.getWidth() / 2.0f, r.getHeight() / 2.0f});
    // One pixel in from the edges, so that the rounding of a scaled context cannot reach a
    // partly covered pixel.
    const auto inner = [](juce::Rectangle<float> area)
    { return area.reduced(1.0f).getLargestIntegerWithin(); };
    const auto across = inner(r.reduced(0.0f, c));
    const auto down = inner(r.reduced(c, 0.0f));
    if (!across.isEmpty())
        g.excludeClipRegion(across);
    if (!down.isEmpty())
        g.excludeClipRegion(down);
}

void excludeOpaqueInsideCircle(juce::Graphics& g, float cx, float cy, float radius)
{
    // Two crossed rectangles well inside the circle, again one pixel in.
    const float rr = radius - 1.5f;
    if (rr <= 2.0f)
        return;
    for (const auto [a, b] : {std::pair{0.92f, 0.39f}, std::pair{0.39f, 0.92f}, std::pair{0.7f, 0.7f}})
    {
        const auto area = juce::Rectangle<float>(cx - a * rr, cy - b * rr, 2.0f * a * rr, 2.0f * b * rr)
                              .getLargestIntegerWithin();
        if (!area.isEmpty())
            g.excludeClipRegion(area);
    }
}
