/*
 * Wraps a software renderer: drawing calls pass through to it, and the ones worth checking are
 * first appended to public vectors in call order. The fill colour and a transform flag are tracked
 * alongside and saved and restored with the renderer's state, so an entry carries what was in
 * effect when it was drawn. Text arrives as glyph numbers, so learnGlyphs must run for a face
 * before the drawing whose text is to be read back. Glyph lookups draw through the same object
 * with a flag set that makes drawGlyphs collect instead of log. Nothing here clears the logs, so
 * they grow over successive paints.
 */
#pragma once

// A graphics context that paints like the software renderer into an image and also keeps a log
// of what was asked of it: filled rectangles with their colour, text runs decoded back to
// characters, stroked paths, clip rectangles and transforms. Tests read the log to check the
// drawing against the numbers it must have.

#include <juce_graphics/juce_graphics.h>

#include <map>
#include <vector>

class RecordingContext : public juce::LowLevelGraphicsContext
{
  public:
    // The area is kept as the caller passed it, without the origin or transform in effect.
    struct FilledRect
    {
        juce::Rectangle<float> area;
        juce::Colour colour;
    };
    struct TextRun
    {
        juce::String text;
        float height = 0.0f;
        juce::Colour colour;
        juce::Point<float> firstGlyph; // baseline start of the first glyph, in drawing coordinates
        std::vector<uint16_t> glyphs;
    };
    // The path is kept as given; the transform passed along with it is not part of the entry.
    struct StrokedPath
    {
        juce::Path path;
        float thickness = 0.0f;
        juce::Colour colour;
    };

    explicit RecordingContext(juce::Image& target) : inner(target) {}

    // Glyph numbers of a typeface mapped back to characters, from the printable ASCII range, so
    // runs in a face without contextual forms read back as text.
    void learnGlyphs(const juce::Font& font)
    {
        // A character that shapes to several glyphs is left out, and if two characters share a
        // glyph the later one wins. The key is the typeface, so fonts of other heights that share
        // it are covered as well.
        for (juce::juce_wchar c = 32; c < 127; ++c)
        {
            const auto glyphs = glyphsOf(font, juce::String::charToString(c));
            if (glyphs.size() == 1)
                glyphChars[font.getTypefacePtr().get()][glyphs.front()] = c;
        }
    }

    // The glyph numbers that `text` is drawn with in `font`, shaping included.
    std::vector<uint16_t> glyphsOf(const juce::Font& font, const juce::String& text)
    {
        // The numbers come back through drawGlyphs, which keeps them instead of drawing.
        juce::GlyphArrangement layout;
        layout.addLineOfText(font, text, 0.0f, 0.0f);
        // While this is set, drawGlyphs appends to learned and returns early, so a lookup leaves
        // no run in texts and no text in the image.
        learning = true;
        learned.clear();
        {
            juce::Graphics g(*this);
            layout.draw(g);
        }
        learning = false;
        return learned;
    }

    // The first run drawn with exactly the glyphs of `text` in `font`.
    const TextRun* findRun(const juce::Font& font, const juce::String& text)
    {
        // Runs are compared by glyph numbers alone, not by face or height. The pointer returned
        // points into texts, so the next logged run may invalidate it; null means that no run
        // matched.
        const auto wanted = glyphsOf(font, text);
        for (const auto& run : texts)
            if (run.glyphs == wanted)
                return &run;
        return nullptr;
    }

    std::vector<FilledRect> rects;
    std::vector<TextRun> texts;
    std::vector<StrokedPath> strokes;
    // Clips are logged as requested, before they are intersected with the current clip. The two
    // clip vectors grow together and share an index.
    std::vector<juce::Rectangle<int>> clips;
    std::vector<bool> clipsTransformed; // per clip: given while a transform was in effect
    std::vector<juce::AffineTransform> transforms;

    // Decoding happens at drawing time, so learning a face afterwards does not change runs already
    // logged. The pointer is good until texts next grows.
    const TextRun* findText(const juce::String& text) const
    {
        for (const auto& run : texts)
            if (run.text == text)
                return &run;
        return nullptr;
    }

    bool isVectorDevice() const override { return false; }
    void setOrigin(juce::Point<int> o) override { inner.setOrigin(o); }
    void addTransform(const juce::AffineTransform& t) override
    {
        // The transform is logged as given, not combined with earlier ones. The flag stays set
        // until a state saved before it is restored; a mere setOrigin does not set it.
        transforms.push_back(t);
        transformed = true;
        inner.addTransform(t);
    }
    float getPhysicalPixelScaleFactor() const override { return inner.getPhysicalPixelScaleFactor(); }
    bool clipToRectangle(const juce::Rectangle<int>& r) override
    {
        clips.push_back(r);
        clipsTransformed.push_back(transformed);
        return inner.clipToRectangle(r);
    }
    // Clips given as a list are forwarded without an entry in clips.
    bool clipToRectangleList(const juce::RectangleList<int>& r) override
    {
        return inner.clipToRectangleList(r);
    }
    void excludeClipRectangle(const juce::Rectangle<int>& r) override { inner.excludeClipRectangle(r); }
    void clipToPath(const juce::Path& p, const juce::AffineTransform& t) override { inner.clipToPath(p, t); }
    void clipToImageAlpha(const juce::Image& i, const juce::AffineTransform& t) override
    {
        inner.clipToImageAlpha(i, t);
    }
    bool clipRegionIntersects(const juce::Rectangle<int>& r) override
    {
        return inner.clipRegionIntersects(r);
    }
    juce::Rectangle<int> getClipBounds() const override { return inner.getClipBounds(); }
    bool isClipEmpty() const override { return inner.isClipEmpty(); }
    void saveState() override
    {
        // Both stacks are pushed in step with the renderer's own, so one restoreState brings back
        // the colour and the transform flag that belong to the same state.
        fillStack.push_back(fill);
        transformedStack.push_back(transformed);
        inner.saveState();
    }
    void restoreState() override
    {
        // A restore without a matching save leaves the tracked values as they are, and the
        // renderer still gets the call.
        if (!fillStack.empty())
        {
            fill = fillStack.back();
            fillStack.pop_back();
        }
        if (!transformedStack.empty())
        {
            transformed = transformedStack.back();
            transformedStack.pop_back();
        }
        inner.restoreState();
    }
    void beginTransparencyLayer(float opacity) override { inner.beginTransparencyLayer(opacity); }
    void endTransparencyLayer() override { inner.endTransparencyLayer(); }
    void setFill(const juce::FillType& f) override
    {
        // Just the colour member is tracked: the stops of a gradient do not reach the log, nor
        // does a later setOpacity.
        fill = f.colour;
        inner.setFill(f);
    }
    void setOpacity(float o) override { inner.setOpacity(o); }
    void setInterpolationQuality(juce::Graphics::ResamplingQuality q) override
    {
        inner.setInterpolationQuality(q);
    }
    void fillRect(const juce::Rectangle<int>& r, bool replace) override
    {
        // Integer and float rectangles end up in the same list. The replace flag is not recorded.
        rects.push_back({r.toFloat(), fill});
        inner.fillRect(r, replace);
    }
    void fillRect(const juce::Rectangle<float>& r) override
    {
        rects.push_back({r, fill});
        inner.fillRect(r);
    }
    void fillRectList(const juce::RectangleList<float>& list) override
    {
        // A list becomes one entry per rectangle, all in the same colour, and an empty list adds
        // none.
        for (const auto& r : list)
            rects.push_back({r, fill});
        inner.fillRectList(list);
    }
    void fillPath(const juce::Path& p, const juce::AffineTransform& t) override { inner.fillPath(p, t); }
    void strokePath(const juce::Path& p, const juce::PathStrokeType& s,
                    const juce::AffineTransform& t) override
    {
        strokes.push_back({p, s.getStrokeThickness(), fill});
        inner.strokePath(p, s, t);
    }
    void drawImage(const juce::Image& i, const juce::AffineTransform& t) override { inner.drawImage(i, t); }
    void drawLine(const juce::Line<float>& l) override { inner.drawLine(l); }
    void setFont(const juce::Font& f) override { inner.setFont(f); }
    const juce::Font& getFont() override { return inner.getFont(); }
    void drawGlyphs(juce::Span<const uint16_t> glyphs, juce::Span<const juce::Point<float>> positions,
                    const juce::AffineTransform& t) override
    {
        // setFont is forwarded without a copy being kept, so the renderer is asked which font is
        // current.
        const auto& font = inner.getFont();
        if (learning)
        {
            // Appending, rather than assigning, keeps the glyphs together when one line of text is
            // drawn in several calls.
            learned.insert(learned.end(), glyphs.begin(), glyphs.end());
            return;
        }
        TextRun run;
        run.glyphs.assign(glyphs.begin(), glyphs.end());
        run.height = font.getHeight();
        run.colour = fill;
        // An empty run keeps the default point, 0, 0.
        if (!positions.empty())
            run.firstGlyph = positions.front().transformedBy(t);
        const auto known = glyphChars.find(font.getTypefacePtr().get());
        for (const auto glyph : glyphs)
        {
            // One character is written per glyph, with a question mark for a glyph that was not
            // learned, so the text is as long as the run has glyphs.
            juce::juce_wchar c = '?';
            if (known != glyphChars.end())
                if (const auto found = known->second.find(glyph); found != known->second.end())
                    c = found->second;
            run.text += juce::String::charToString(c);
        }
        texts.push_back(run);
        inner.drawGlyphs(glyphs, positions, t);
    }
    uint64_t getFrameId() const override { return inner.getFrameId(); }

  private:
    juce::LowLevelGraphicsSoftwareRenderer inner;
    juce::Colour fill;
    std::vector<juce::Colour> fillStack;
    bool transformed = false;
    std::vector<bool> transformedStack;
    std::map<const juce::Typeface*, std::map<int, juce::juce_wchar>> glyphChars;
    bool learning = false;
    std::vector<uint16_t> learned;
};
