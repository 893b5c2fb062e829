// The embedded typefaces, the palette and the wordmark.
#include "editor_test_helpers.h"

#include "editor/palette.h"
#include "editor/typefaces.h"
#include "editor/wordmark.h"

#include <set>

namespace
{
using FontAccessor = juce::Font (*)(float);

// The accessor's name is there for failure messages. The family is the name the typeface must
// report, which tells the embedded face from a substitute.
struct Face
{
    const char* accessor;
    FontAccessor font;
    const char* family;
};

const Face faces[] = {
    {"monoFont", monoFont, "Red Hat Mono"},
    {"plainMediumFont", plainMediumFont, "Red Hat Text"},
    {"displayMediumFont", displayMediumFont, "Red Hat Display"},
    {"handwrittenFont", handwrittenFont, "Mansalva"},
};

// Typefaces are told apart by address, so two accessors giving the same one count once. The height
// of 12 is arbitrary, because a face is shared between heights.
std::set<const juce::Typeface*> embeddedTypefaces()
{
    std::set<const juce::Typeface*> set;
    for (const auto& face : faces)
        set.insert(face.font(12.0f).getTypefacePtr().get());
    return set;
}

TEST(Typefaces, EachAccessorSharesOneEmbeddedTypefaceBetweenHeights)
{
    for (const auto& face : faces)
    {
        // Asking at two heights shows that the accessor sizes the font without making a second
        // typeface. The checks on scale, kerning and underline make sure that nothing else about
        // the font was altered.
        const auto small = face.font(9.5f);
        const auto large = face.font(27.0f);
        ASSERT_NE(small.getTypefacePtr(), nullptr) << face.accessor;
        EXPECT_EQ(small.getTypefacePtr().get(), large.getTypefacePtr().get()) << face.accessor;
        EXPECT_FLOAT_EQ(small.getHeight(), 9.5f) << face.accessor;
        EXPECT_FLOAT_EQ(large.getHeight(), 27.0f) << face.accessor;
        EXPECT_EQ(small.getTypefacePtr()->getName(), face.family) << face.accessor;
        EXPECT_FLOAT_EQ(small.getHorizontalScale(), 1.0f) << face.accessor;
        EXPECT_FLOAT_EQ(small.getExtraKerningFactor(), 0.0f) << face.accessor;
        EXPECT_FALSE(small.isUnderlined()) << face.accessor;
    }
    // If one accessor fell back to another's face, the set would hold three.
    EXPECT_EQ(embeddedTypefaces().size(), 4u) << "four distinct faces";
}

TEST(Typefaces, MonospacedFaceIsMonospaced)
{
    const auto font = monoFont(10.0f);
    // A narrow letter sets the measure. In a proportional face M would be wider, and the eleven
    // characters of the longer text, space and hyphen included, would not add up to eleven times
    // this width.
    const float w = juce::GlyphArrangement::getStringWidth(font, "i");
    EXPECT_GT(w, 0.0f);
    EXPECT_NEAR(juce::GlyphArrangement::getStringWidth(font, "M"), w, 1e-4);
    EXPECT_NEAR(juce::GlyphArrangement::getStringWidth(font, "RA-1 STUDIO"), 11.0f * w, 1e-3);
}

TEST(Palette, HoldsTheEditorColours)
{
    // The values are written as alpha, red, green and blue, two digits each, and are all opaque.
    // They are repeated here on purpose, so a changed palette entry has to be changed in two
    // places.
    const struct
    {
        const char* name;
        juce::Colour colour;
        juce::uint32 argb;
    } table[] = {
        {"background", Palette::background, 0xffd9d8d3u},
        {"card", Palette::card, 0xffecebe6u},
        {"label", Palette::label, 0xff77756fu},
        {"outline", Palette::outline, 0xffc8c6bfu},
        {"blue", Palette::blue, 0xff5a6effu},
        {"unlit", Palette::unlit, 0xff2b2d2bu},
        {"face", Palette::face, 0xfff6f5f1u},
        {"track", Palette::track, 0xffd3d1cau},
        {"ink", Palette::ink, 0xff121211u},
        {"red", Palette::red, 0xffe8322bu},
        {"light", Palette::light, 0xffedece5u},
        {"dim", Palette::dim, 0xff6f6e68u},
        {"accent", Palette::accent, 0xff2b45ffu},
        {"display", Palette::display, 0xff101211u},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.colour.getARGB(), row.argb) << row.name;
}

// Draws the wordmark into a recording context and returns the end x and the glyph runs.
float recordWordmark(float x, float baseline, float size, std::vector<FontRecordingRenderer::Run>& runs)
{
    // The image just gives the renderer a surface; the result is read from the runs. They are
    // copied out because the renderer ends with this function, and whatever the caller's vector
    // held is replaced.
    juce::Image image(juce::Image::ARGB, 400, 100, true, juce::SoftwareImageType());
    FontRecordingRenderer renderer(image);
    juce::Graphics g(renderer);
    g.setColour(juce::Colours::black);
    const float end = drawWordmark(g, x, baseline, size);
    runs = renderer.runs;
    return end;
}

TEST(Wordmark, EndsAfterTheFiveMeasuredPiecesLessTheirTracking)
{
    EXPECT_NEAR(8.0f * 0.03f * 27.0f, 6.48f, 1e-5); // 8 x 0.81 at size 27
    const char* const pieces[] = {"m", "i", "rela", "n", "e"};
    for (const float size : {27.0f, 14.0f})
    {
        const float x = 28.0f;
        // drawWordmark returns a position rather than a width, so the sum starts at x.
        float expected = x;
        for (int i = 0; i < 5; ++i)
        {
            // The second and fourth pieces, "i" and "n", are in the display face and the other
            // three in the plain one. The pieces hold 1, 1, 4, 1 and 1 letters, which makes the
            // eight that are tracked; at size 14 that takes off 8 x 0.42 = 3.36.
            const auto font = (i == 1 || i == 3) ? displayMediumFont(size) : plainMediumFont(size);
            expected += juce::GlyphArrangement::getStringWidth(font, pieces[i]);
        }
        // 8 letters tracked by 3 % of the size each: 8 x 0.81 = 6.48 at size 27.
        expected -= 8.0f * 0.03f * size;

        std::vector<FontRecordingRenderer::Run> runs;
        const float end = recordWordmark(x, 45.0f, size, runs);
        EXPECT_NEAR(end, expected, 1e-3) << size;
        // A floor that does not come from the measured widths: at size 27 the end must lie beyond
        // 28 + 54 = 82. It would catch fonts that measure as nothing, where both sides above would
        // still agree.
        EXPECT_GT(end, x + 2.0f * size) << "a word of eight letters";
    }
}

TEST(Wordmark, AlternatesThePlainAndDisplayFacesAndTracksEveryGlyph)
{
    // d is the tracking of one letter, 3 % of size 27. It has to change along with the size.
    const float size = 27.0f, x = 40.0f, baseline = 60.0f, d = 0.81f;
    std::vector<FontRecordingRenderer::Run> runs;
    float end = recordWordmark(x, baseline, size, runs);
    ASSERT_TRUE(std::isfinite(end));

    const char* const pieces[] = {"m", "i", "rela", "n", "e"};
    const auto* plain = plainMediumFont(size).getTypefacePtr().get();
    const auto* display = displayMediumFont(size).getTypefacePtr().get();
    // One run per piece is expected. The check stops the test here, because the loop indexes the
    // runs by piece.
    ASSERT_EQ(runs.size(), 5u);

    float pieceX = x;
    for (int i = 0; i < 5; ++i)
    {
        const auto& run = runs[static_cast<size_t>(i)];
        EXPECT_EQ(run.font.getTypefacePtr().get(), (i == 1 || i == 3) ? display : plain) << "piece " << i;
        EXPECT_FLOAT_EQ(run.font.getHeight(), size);

        // Untracked positions of the piece's glyphs, laid out here on their own.
        juce::GlyphArrangement reference;
        // Laying the piece out at its own start gives glyph positions comparable with the recorded
        // ones. Each glyph then sits one more d to the left than the one before: in "rela" the
        // shifts are 0, 0.81, 1.62 and 2.43.
        reference.addLineOfText(run.font, pieces[i], pieceX, baseline);
        ASSERT_EQ(run.positions.size(), static_cast<size_t>(reference.getNumGlyphs())) << "piece " << i;
        for (int j = 0; j < reference.getNumGlyphs(); ++j)
        {
            const auto& glyph = reference.getGlyph(j);
            EXPECT_FLOAT_EQ(run.positions[static_cast<size_t>(j)].x,
                            glyph.getLeft() - static_cast<float>(j) * d)
                << "piece " << i << " glyph " << j;
            EXPECT_FLOAT_EQ(run.positions[static_cast<size_t>(j)].y, baseline);
        }
        // The last letter of a piece is tracked too, so the next piece moves up by d for every
        // letter: "rela" is 4 x 0.81 = 3.24 shorter than its measured width.
        pieceX += juce::GlyphArrangement::getStringWidth(run.font, pieces[i]) -
                  d * static_cast<float>(juce::String(pieces[i]).length());
    }
    // The walk over the pieces must arrive where drawWordmark said it ended.
    EXPECT_NEAR(pieceX, end, 1e-3);
}

TEST(Wordmark, DrawsInTheCallersColour)
{
    juce::Image image(juce::Image::ARGB, 300, 60, true, juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        g.setColour(Palette::light);
        drawWordmark(g, 10.0f, 40.0f, 27.0f);
    }
    int opaque = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            // Pixels on the edge of a stroke are partly transparent, and their colour can be
            // rounded when it is stored with its alpha. Fully covered pixels must hold the colour
            // exactly.
            if (c.getAlpha() == 255)
            {
                ++opaque;
                EXPECT_EQ(c.getARGB(), Palette::light.getARGB()) << x << ", " << y;
            }
        }
    // Without this an image with nothing drawn in it would pass, since the loop would have
    // compared no pixel.
    EXPECT_GT(opaque, 100) << "the word's strokes are solid";
}

// Every glyph the editor draws, in each of its looks, comes from one of the embedded faces.
TEST(Typefaces, TheEditorDrawsNoTextInASystemFont)
{
    EditorFixture f;
    auto& e = *f.editor;
    const auto embedded = embeddedTypefaces();

    // Paints the editor with its children through a renderer that notes the font of each run. A
    // look that draws no text fails, as the loop over the runs would otherwise pass without
    // checking anything.
    const auto checkLook = [&](const char* look)
    {
        juce::Image image(juce::Image::ARGB, e.getWidth(), e.getHeight(), true, juce::SoftwareImageType());
        FontRecordingRenderer renderer(image);
        juce::Graphics g(renderer);
        e.paintEntireComponent(g, false);
        EXPECT_FALSE(renderer.runs.empty()) << look;
        for (const auto& run : renderer.runs)
            EXPECT_TRUE(embedded.count(run.font.getTypefacePtr().get()) == 1)
                << look << ": text drawn in " << run.font.getTypefaceName() << " / "
                << (run.font.getTypefacePtr() != nullptr ? run.font.getTypefacePtr()->getName()
                                                         : juce::String("none"));
    };

    checkLook("just opened");
    // The ticks are called directly, one after another, so the test does not wait for a timer. The
    // looks build on each other: what is switched on for one stays on for the next.
    for (int tick = 0; tick < 100; ++tick) // past the intro
        e.timerCallback();
    checkLook("after the intro");
    // The toggle is set without notifying listeners, so this changes the button's state and not
    // what a click would set off.
    e.voicingKey.setToggleState(true, juce::dontSendNotification);
    e.fileDragHover = true;
    for (int tick = 0; tick < 20; ++tick)
        e.timerCallback();
    checkLook("voicing on, files hovering");
    e.showAbout();
    e.timerCallback();
    checkLook("About overlay");

    // The notices view lays its text out in the monospaced face: that face must hold a glyph for
    // every character of the notices, or a fallback system face would draw it.
    const auto typeface = monoFont(10.0f).getTypefacePtr();
    // Characters below 32, such as line breaks, are control codes and need no glyph. The set is
    // ordered, so the code point reported is the lowest one missing, not the first in the text.
    std::set<juce::juce_wchar> missing;
    for (auto c : noticesText())
        if (c >= 32 && !typeface->getNominalGlyphForCodepoint(c).has_value())
            missing.insert(c);
    EXPECT_TRUE(missing.empty()) << "first missing code point "
                                 << (missing.empty() ? 0 : static_cast<int>(*missing.begin()));
}

} // namespace
