/*
 * Keeps laid-out text as glyph runs so that repeated frames can skip the layout. To collect the
 * runs, an arrangement is drawn once into a context that paints nothing and copies each font,
 * glyph list and position list it receives. TextLine decides when that must happen again: a new
 * text or a changed face, height, box size or justification marks the old runs as stale. Drawing
 * then replays the runs into the real context, moved to the area's corner.
 */
#include "editor/fast_text.h"

namespace
{
// A context that draws nothing and keeps the glyph runs it is handed.
class GlyphCapture final : public juce::LowLevelGraphicsContext
{
  public:
    // Keeps a reference to the caller's vector, which must outlive this object.
    explicit GlyphCapture(std::vector<GlyphRuns::Run>& out) : captured(out)
    {
    }

    bool isVectorDevice() const override { return false; }
    void setOrigin(juce::Point<int>) override {}
    void addTransform(const juce::AffineTransform&) override {}
    float getPhysicalPixelScaleFactor() const override { return 1.0f; }
    // Clip calls report a visible region, so that nothing is skipped while capturing.
    bool clipToRectangle(const juce::Rectangle<int>&) override { return true; }
    bool clipToRectangleList(const juce::RectangleList<int>&) override { return true; }
    void excludeClipRectangle(const juce::Rectangle<int>&) override {}
    void clipToPath(const juce::Path&, const juce::AffineTransform&) override {}
    void clipToImageAlpha(const juce::Image&, const juce::AffineTransform&) override {}
    bool clipRegionIntersects(const juce::Rectangle<int>&) override { return true; }
    // Wide bounds around the origin, so that text laid out there, negative positions included,
    // counts as inside the clip.
    juce::Rectangle<int> getClipBounds() const override { return {-100000, -100000, 200000, 200000}; }
    bool isClipEmpty() const override { return false; }
    void saveState() override {}
    void restoreState() override {}
    void beginTransparencyLayer(float) override {}
    void endTransparencyLayer() override {}
    void setFill(const juce::FillType&) override {}
    void setOpacity(float) override {}
    void setInterpolationQuality(juce::Graphics::ResamplingQuality) override {}
    void fillRect(const juce::Rectangle<int>&, bool) override {}
    void fillRect(const juce::Rectangle<float>&) override {}
    void fillRectList(const juce::RectangleList<float>&) override {}
    void fillPath(const juce::Path&, const juce::AffineTransform&) override {}
    void drawImage(const juce::Image&, const juce::AffineTransform&) override {}
    void drawLine(const juce::Line<float>&) override {}
    void setFont(const juce::Font& f) override { font = f; }
    const juce::Font& getFont() override { return font; }
    // The spans belong to the caller, so their contents are copied. The transform can be ignored
    // because GlyphRuns::add draws with the identity.
    void drawGlyphs(juce::Span<const uint16_t> glyphs, juce::Span<const juce::Point<float>> positions,
                    const juce::AffineTransform&) override
    {
        captured.push_back({font, std::vector<uint16_t>(glyphs.begin(), glyphs.end()),
                            std::vector<juce::Point<float>>(positions.begin(), positions.end())});
    }
    uint64_t getFrameId() const override { return 0; }

  private:
    std::vector<GlyphRuns::Run>& captured;
    juce::Font font{juce::FontOptions{}};
};
} // namespace

void GlyphRuns::add(const juce::GlyphArrangement& arrangement)
{
    GlyphCapture capture(runs);
    juce::Graphics g(capture);
    arrangement.draw(g, juce::AffineTransform());
}

void GlyphRuns::draw(juce::Graphics& g, const juce::AffineTransform& transform) const
{
    auto& context = g.getInternalContext();
    for (const auto& run : runs)
    {
        // drawGlyphs uses the context's current font, so each run must set its own first.
        context.setFont(run.font);
        context.drawGlyphs(run.glyphs, run.positions, transform);
    }
}

void TextLine::draw(juce::Graphics& g, FontFace face, float height, const juce::String& text,
                    juce::Rectangle<float> area, juce::Justification justification)
{
    // The text no longer follows from drawFor's number, so the next drawFor has to make its text
    // again even if its key is unchanged.
    keyed = false;
    if (text != shownText)
        setText(text);
    drawShown(g, face, height, area, justification);
}

void TextLine::setText(const juce::String& text)
{
    if (text != shownText)
    {
        shownText = text;
        // The old runs stay in place until drawShown replaces them; this flag is what keeps them
        // from being drawn for the new text.
        shaped = false;
    }
}

void TextLine::drawShown(juce::Graphics& g, FontFace face, float height, juce::Rectangle<float> area,
                         juce::Justification justification)
{
    auto& context = g.getInternalContext();
    // Leaves before any layout, so a changed line outside the clip stays unshaped until it is
    // visible.
    if (shownText.isEmpty() || !context.clipRegionIntersects(area.getSmallestIntegerContainer()))
        return;

    // Only the area's size is compared, not its position: a line that merely moves reuses its
    // runs.
    if (!shaped || face != shapedFace || !juce::exactlyEqual(height, shapedHeight) ||
        !juce::exactlyEqual(area.getWidth(), shapedWidth) || !juce::exactlyEqual(area.getHeight(), shapedBoxHeight) ||
        justification.getFlags() != shapedJustification)
    {
        // Laid out as drawText lays it out: at the origin, then justified in a box of the area's
        // size; drawing moves it to the area.
        juce::GlyphArrangement arrangement;
        arrangement.addCurtailedLineOfText(face(height), shownText, 0.0f, 0.0f, area.getWidth(), true);
        arrangement.justifyGlyphs(0, arrangement.getNumGlyphs(), 0.0f, 0.0f, area.getWidth(), area.getHeight(),
                                  justification);
        // add appends, so without this the previous text would be drawn along with the new one.
        runs.clear();
        runs.add(arrangement);
        shaped = true;
        shapedFace = face;
        shapedHeight = height;
        shapedWidth = area.getWidth();
        shapedBoxHeight = area.getHeight();
        shapedJustification = justification.getFlags();
    }
    // The runs are relative to the area's corner: a glyph kept at x 3 lands at 43 in an area
    // starting at 40.
    runs.draw(g, juce::AffineTransform::translation(area.getX(), area.getY()));
}
