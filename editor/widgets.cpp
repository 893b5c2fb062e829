#include "editor/widgets.h"

#include "editor/fast_shapes.h"
#include "editor/palette.h"
#include "editor/typefaces.h"

#include <cmath>

namespace
{
constexpr float pi = juce::MathConstants<float>::pi;
constexpr float arcStart = 1.25f * pi;
constexpr float arcEnd = 2.75f * pi;
// Cap radius from which the cap's gradient is filled in solid rows (see Dial::paint).
constexpr float minimumRowFilledCap = 8.0f;

// The outline that strokePath fills for an arc of the dial, flattened for `accuracy` as the
// renderer would flatten it.
void strokedArc(juce::Path& out, float cx, float cy, float radius, float from, float to, float thickness,
                float accuracy)
{
    juce::Path arc;
    arc.addCentredArc(cx, cy, radius, radius, 0.0f, from, to, true);
    out.clear();
    juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded)
        .createStrokedPath(out, arc, {}, accuracy);
}

// Fills `path` with the clip held to its own bounds: a short arc rasterises only the rows it
// crosses.
void fillWithin(juce::Graphics& g, const juce::Path& path)
{
    drawWithin(g, path.getBounds(), [&] { g.fillPath(path); });
}

// The line from radius r1 to r2 at `angle` (0 at twelve o'clock, clockwise), as drawLine strokes it.
juce::Line<float> radialLine(float cx, float cy, float angle, float r1, float r2)
{
    const float s = std::sin(angle), c = std::cos(angle);
    return {cx + s * r1, cy - c * r1, cx + s * r2, cy - c * r2};
}

void addRadialLine(juce::Path& path, float cx, float cy, float angle, float r1, float r2, float thickness)
{
    path.addLineSegment(radialLine(cx, cy, angle, r1, r2), thickness);
}

// Slack on the outlines of the circles below: the rasteriser's chords lie inside a circle by
// less than half a pixel and its curves outside it by far less than a quarter.
constexpr float outsideSlack = 0.25f, insideSlack = 1.0f;

// The first pixel row where a circle dropped `drop` pixels below an opaque circle of the same
// radius can show; above it every pixel the lower one touches is one the upper one covers
// completely.
int firstRowBelowCover(float cy, float radius, float drop)
{
    const float lowCentre = cy + drop;
    const float outer = radius + outsideSlack, inner = radius - insideSlack;
    const int top = static_cast<int>(std::floor(lowCentre - outer));
    if (inner <= 1.0f)
        return top;
    for (int row = top; static_cast<float>(row) < cy; ++row)
    {
        const float rowTop = static_cast<float>(row), rowBottom = rowTop + 1.0f;
        // Widest reach of the lower circle in this row, narrowest full cover of the upper one.
        const float lowDistance = juce::jmax(0.0f, lowCentre - rowBottom);
        const float highDistance = juce::jmax(std::abs(cy - rowTop), std::abs(cy - rowBottom));
        if (lowDistance >= outer)
            continue;
        if (highDistance >= inner)
            return row;
        const float reach = std::sqrt(outer * outer - lowDistance * lowDistance);
        const float cover = std::sqrt(inner * inner - highDistance * highDistance);
        if (reach + 1.0f > cover)
            return row;
    }
    return static_cast<int>(std::floor(cy));
}

// Whole rows between the corners of an opaque rounded rectangle whose sides lie on whole pixels:
// a fill of it covers every pixel of those rows from its left side to its right one.
juce::Range<int> coveredRows(juce::Rectangle<float> r, float corner)
{
    const float c = std::min({corner, r.getWidth() * 0.5f, r.getHeight() * 0.5f});
    return {static_cast<int>(std::ceil(r.getY() + c)), static_cast<int>(std::floor(r.getBottom() - c))};
}

// Body height and press offset shared by the key and the pill.
struct KeyGeometry
{
    float w2, hb, press;
};

KeyGeometry keyGeometry(const juce::Component& c, bool down)
{
    const float w2 = static_cast<float>(juce::jmax(c.getWidth() - 2, 0));
    const float h2 = static_cast<float>(juce::jmax(c.getHeight() - 2, 0));
    return {w2, h2 - juce::jmin(h2, 3.0f), down ? 2.0f : 0.0f};
}
} // namespace

Dial::Dial() : juce::Slider(juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox)
{
    setRotaryParameters(arcStart, arcEnd, true);
}

Dial::~Dial() = default;

struct DialGeometry
{
    float size, r, cx, cy;
};

DialGeometry dialGeometry(const juce::Component& c)
{
    const float w8 = static_cast<float>(juce::jmax(c.getWidth() - 8, 0));
    const float h8 = static_cast<float>(juce::jmax(c.getHeight() - 8, 0));
    const float size = juce::jmin(w8, h8);
    return {size, size / 2.0f, 4.0f + w8 / 2.0f, 4.0f + h8 / 2.0f};
}

void Dial::updateShapes(float accuracy)
{
    const auto [size, r, cx, cy] = dialGeometry(*this);
    auto& fixed = fixedShapes;
    if (fixed.width != getWidth() || fixed.height != getHeight() ||
        !juce::exactlyEqual(fixed.accuracy, accuracy))
    {
        fixed.width = getWidth();
        fixed.height = getHeight();
        fixed.accuracy = accuracy;
        valueShapes.valid = false;

        fixed.shadow.clear();
        fixed.shadow.addEllipse(cx - r, cy - r + 3.0f, size, size);
        fixed.face.clear();
        fixed.face.addEllipse(cx - r, cy - r, size, size);
        // The 1-pixel outline as the renderer draws a circle's: two circles, filled even-odd.
        const juce::Rectangle<float> faceArea(cx - r, cy - r, size, size);
        fixed.rim.clear();
        fixed.rim.addEllipse(faceArea.expanded(0.5f));
        fixed.rim.addEllipse(faceArea.reduced(0.5f));
        fixed.rim.setUsingNonZeroWinding(false);

        // Two paths, filled once each, instead of sixty separate lines.
        fixed.majorTicks.clear();
        fixed.minorTicks.clear();
        for (int i = 0; i < 60; ++i)
        {
            const float a = static_cast<float>(i) * 2.0f * pi / 60.0f;
            const bool major = i % 5 == 0;
            addRadialLine(major ? fixed.majorTicks : fixed.minorTicks, cx, cy, a, (major ? 0.9f : 0.93f) * r,
                          0.97f * r, major ? 1.4f : 1.0f);
        }
        strokedArc(fixed.track, cx, cy, 0.8f * r, arcStart, arcEnd, 3.5f, accuracy);
    }

    auto& value = valueShapes;
    if (!value.valid || !juce::exactlyEqual(value.shownValue, shownValue) ||
        !juce::exactlyEqual(value.glow, glow))
    {
        const float valueAngle = arcStart + 1.5f * pi * shownValue;
        if (!value.valid || !juce::exactlyEqual(value.shownValue, shownValue))
        {
            strokedArc(value.glowArc, cx, cy, 0.8f * r, arcStart, valueAngle, 10.0f, accuracy);
            strokedArc(value.arc, cx, cy, 0.8f * r, arcStart, valueAngle, 3.5f, accuracy);
        }
        const float capR = (1.0f + 0.02f * glow) * 0.56f * r;
        value.cap.clear();
        value.cap.addEllipse(cx - capR, cy - capR, 2.0f * capR, 2.0f * capR);
        value.pointer.clear();
        value.pointer.addLineSegment(radialLine(cx, cy, valueAngle, 0.45f * capR, 0.86f * capR), 3.0f);
        value.shownValue = shownValue;
        value.glow = glow;
        value.valid = true;
    }
}

void Dial::paint(juce::Graphics& g)
{
    updateShapes(g.getInternalContext().getPhysicalPixelScaleFactor());
    const auto [size, r, cx, cy] = dialGeometry(*this);
    juce::ignoreUnused(size);
    const auto& fixed = fixedShapes;
    const auto& value = valueShapes;

    {
        // The face covers the upper part of its shadow completely: only the rows from where
        // the shadow can show are filled. (Leaving out the covered middle of the lower rows too
        // costs more in extra edge tables than it saves in pixels.) Only where rows are pixel
        // rows: a scaled context would soften the clip's edge across a row that shows.
        const juce::Graphics::ScopedSaveState state(g);
        const bool pixelRows = juce::exactlyEqual(g.getInternalContext().getPhysicalPixelScaleFactor(), 1.0f);
        if (!pixelRows || g.reduceClipRegion(getLocalBounds().withTop(firstRowBelowCover(cy, r, 3.0f))))
        {
            g.setColour(Palette::outline);
            g.fillPath(fixed.shadow);
        }
    }
    g.setColour(Palette::face);
    g.fillPath(fixed.face);
    g.setColour(Palette::outline);
    g.fillPath(fixed.rim);

    g.setColour(Palette::label);
    g.fillPath(fixed.majorTicks);
    g.setColour(Palette::outline);
    g.fillPath(fixed.minorTicks);

    g.setColour(Palette::track);
    fillWithin(g, fixed.track);

    const auto glowColour = Palette::accent.withAlpha(0.18f * glow);
    if (!glowColour.isTransparent()) // nothing to see at no glow: skip the wide stroke
    {
        g.setColour(glowColour);
        fillWithin(g, value.glowArc);
    }
    g.setColour(Palette::accent);
    fillWithin(g, value.arc);

    // The cap swells slightly with the glow. Its vertical gradient is constant along each pixel
    // row, so the cap is taken as a clip and filled row by row in the gradient's colour at the
    // row's centre: plain rectangle fills instead of a gradient lookup for every pixel, within a
    // level of it. Rows whose colours round alike are filled together. Only on whole pixel rows,
    // and for caps large enough that the renderer's gradient table is finer than a level.
    const float capR = (1.0f + 0.02f * glow) * 0.56f * r;
    const float capX = cx, capY = cy; // copies: clang 14 lets no lambda capture a structured binding
    const juce::ColourGradient gradient(Palette::accent.brighter(0.12f), capX, capY - capR,
                                        Palette::accent.darker(0.1f), capX, capY + capR, false);
    const bool pixelRows = juce::exactlyEqual(g.getInternalContext().getPhysicalPixelScaleFactor(), 1.0f);
    {
        const juce::Graphics::ScopedSaveState state(g);
        const auto box = value.cap.getBounds().getSmallestIntegerContainer();
        if (!pixelRows || capR < minimumRowFilledCap)
        {
            if (g.reduceClipRegion(box.expanded(2)))
            {
                g.setGradientFill(gradient);
                g.fillPath(value.cap);
            }
        }
        else if (g.reduceClipRegion(box.expanded(2)) && g.reduceClipRegion(value.cap))
        {
            const auto colourOfRow = [&](int row)
            {
                const float centre = static_cast<float>(box.getY() + row) + 0.5f;
                return gradient.getColourAtPosition(
                    juce::jlimit(0.0, 1.0, double((centre - (capY - capR)) / (2.0f * capR))));
            };
            const int rows = box.getHeight();
            int runStart = 0;
            juce::Colour runColour = colourOfRow(0);
            for (int row = 1; row <= rows; ++row)
            {
                const auto colour = row < rows ? colourOfRow(row) : juce::Colour();
                if (row == rows || colour != runColour)
                {
                    g.setColour(runColour);
                    g.fillRect(box.getX(), box.getY() + runStart, box.getWidth(), row - runStart);
                    runStart = row;
                    runColour = colour;
                }
            }
        }
    }
    // The pointer ends inside the cap.
    g.setColour(Palette::face);
    fillWithin(g, value.pointer);
}

KeyButton::KeyButton(const juce::String& buttonText, const juce::String& captionText)
    : juce::Button(buttonText), caption(captionText)
{
    setClickingTogglesState(true);
}

KeyButton::~KeyButton() = default;

void KeyButton::paintButton(juce::Graphics& g, bool, bool down)
{
    const auto [w2, hb, press] = keyGeometry(*this, down);

    const juce::Rectangle<float> bodyArea(1.0f, 1.0f + press, w2, hb);
    g.setColour(Palette::outline);
    // The opaque body hides the side completely in the rows between its corners.
    side.fill(g, {1.0f, 4.0f, w2, hb}, 10.0f, coveredRows(bodyArea, 10.0f));
    g.setColour(Palette::face);
    body.fill(g, bodyArea, 10.0f);
    g.setColour(Palette::outline);
    body.outline(g, bodyArea, 10.0f, 1.0f);

    const juce::Rectangle<float> textArea(11.0f, 9.0f + press, juce::jmax(w2 - 20.0f, 0.0f),
                                          juce::jmax(hb - 16.0f, 0.0f));
    const auto captionFont = monoFont(9.5f);
    g.setFont(captionFont);
    g.setColour(Palette::label);
    captionLine.draw(g, caption, captionFont, textArea, juce::Justification::topLeft, true);
    const auto textFont = monoFont(10.5f);
    g.setFont(textFont);
    g.setColour(Palette::ink);
    textLine.draw(g, getButtonText(), textFont, textArea, juce::Justification::bottomLeft, true);

    const float lx = w2 + 1.0f - 17.0f, ly = 10.0f + press;
    drawWithin(g, {lx - 3.5f, ly - 3.5f, 14.0f, 14.0f},
               [&]
               {
                   const auto glowColour = Palette::accent.withAlpha(0.18f * ledLevel);
                   if (!glowColour.isTransparent())
                   {
                       g.setColour(glowColour);
                       g.fillEllipse(lx - 3.5f, ly - 3.5f, 14.0f, 14.0f);
                   }
                   g.setColour(Palette::track.interpolatedWith(Palette::accent, ledLevel));
                   g.fillEllipse(lx, ly, 7.0f, 7.0f);
               });
}

namespace mz
{
PillButton::PillButton(const juce::String& buttonText) : juce::Button(buttonText) {}

PillButton::~PillButton() = default;

void PillButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    const auto [w2, hb, press] = keyGeometry(*this, down);
    const bool enabled = isEnabled();
    const float enabledAlpha = enabled ? 1.0f : 0.45f;

    juce::Colour faceColour = primary ? Palette::accent : Palette::face;
    const juce::Colour sideColour = primary ? Palette::accent.darker(0.35f) : Palette::outline;
    const juce::Colour outlineColour = primary ? Palette::accent.darker(0.2f) : Palette::outline;
    const juce::Colour textColour = primary ? Palette::face : Palette::ink;
    if (highlighted && enabled)
        faceColour = faceColour.brighter(primary ? 0.08f : 0.02f);

    const juce::Rectangle<float> bodyArea(1.0f, 1.0f + press, w2, hb);
    const auto shownFace = faceColour.withMultipliedAlpha(enabledAlpha);
    g.setColour(sideColour.withMultipliedAlpha(enabledAlpha));
    // An opaque face hides the side between its corners; a faded one lets all of it through.
    side.fill(g, {1.0f, 4.0f, w2, hb}, 10.0f,
              shownFace.isOpaque() ? coveredRows(bodyArea, 10.0f) : juce::Range<int>());
    g.setColour(shownFace);
    body.fill(g, bodyArea, 10.0f);
    g.setColour(outlineColour.withMultipliedAlpha(enabledAlpha));
    body.outline(g, bodyArea, 10.0f, 1.0f);

    g.setColour(textColour.withMultipliedAlpha(enabledAlpha));
    const auto font = monoFont(10.5f);
    g.setFont(font);
    textLine.draw(g, getButtonText(), font, bodyArea, juce::Justification::centred, true);
}

TextLink::TextLink(const juce::String& buttonText) : juce::Button(buttonText) {}

TextLink::~TextLink() = default;

void TextLink::paintButton(juce::Graphics& g, bool highlighted, bool)
{
    const auto font = monoFont(9.5f);
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    g.setFont(font);
    g.setColour(highlighted ? colour.darker(0.4f) : colour);
    textLine.draw(g, getButtonText(), font, juce::Rectangle<float>(0.0f, 0.0f, w, h),
                  juce::Justification(justification), true);

    if (highlighted)
    {
        if (measuredText != getButtonText())
        {
            measuredText = getButtonText();
            underlineWidth = juce::GlyphArrangement::getStringWidth(font, measuredText);
        }
        const float tw = underlineWidth;
        const juce::Justification just(justification);
        float x = 0.0f;
        if (just.testFlags(juce::Justification::right))
            x = w - tw;
        else if (just.testFlags(juce::Justification::horizontallyCentred))
            x = (w - tw) / 2.0f;
        g.fillRect(x, h / 2.0f + 6.0f, tw, 1.0f);
    }
}
} // namespace mz
