// Headless snapshots of the editor compared with reference images of our own making, so that an
// accidental change to the drawing shows. After an intended change, write new references with
// MIRELANE_UPDATE_REFERENCES=1 and look at them before committing.
#include "editor_test_helpers.h"

#include <cstdlib>

namespace
{
// References live in the source tree, next to the tests, while snapshots of the current run go to
// the build tree and leave the sources untouched.
const juce::File referenceDir = juce::File(MIRELANE_SOURCE_DIR).getChildFile("tests/editor/reference");
const juce::File outputDir = juce::File(MIRELANE_BINARY_DIR).getChildFile("editor-snapshots");
constexpr int tolerance = 6; // per channel, of 255

void writePng(const juce::Image& image, const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    // FileOutputStream appends to an existing file, so the old image has to go first or the new
    // one would be written after it.
    file.deleteFile();
    juce::FileOutputStream out(file);
    // A failed assertion leaves this helper but not its caller, which carries on with the test
    // marked as failed.
    ASSERT_TRUE(out.openedOk()) << file.getFullPathName();
    juce::PNGImageFormat().writeImageToStream(image, out);
}

void compareWithReference(const juce::Image& actual, const char* name)
{
    ASSERT_TRUE(actual.isValid());
    const auto reference = referenceDir.getChildFile(name);
    // The variable's presence is what counts, so even an empty value or 0 switches to writing. The
    // skip returns from here, and the test is reported as skipped rather than passed.
    if (std::getenv("MIRELANE_UPDATE_REFERENCES") != nullptr)
    {
        writePng(actual, reference);
        GTEST_SKIP() << "wrote " << reference.getFullPathName();
    }
    writePng(actual, outputDir.getChildFile(name)); // to look at when the comparison fails

    const auto expected = juce::ImageFileFormat::loadFrom(reference);
    ASSERT_TRUE(expected.isValid()) << "no reference image " << reference.getFullPathName();
    // The loop below reads both images at the same coordinates, so the sizes have to agree first.
    ASSERT_EQ(expected.getWidth(), actual.getWidth());
    ASSERT_EQ(expected.getHeight(), actual.getHeight());

    // Finding the worst pixel first gives one message for the whole image instead of one per
    // pixel. Among equals the first in row order is named. A difference of 6 passes, 7 fails.
    int worst = 0, worstX = 0, worstY = 0;
    for (int y = 0; y < actual.getHeight(); ++y)
        for (int x = 0; x < actual.getWidth(); ++x)
        {
            const int d = channelDifference(actual.getPixelAt(x, y), expected.getPixelAt(x, y));
            if (d > worst)
                worst = d, worstX = x, worstY = y;
        }
    EXPECT_LE(worst, tolerance) << name << ": pixel (" << worstX << ", " << worstY << ") differs by " << worst
                                << "; the snapshot is in " << outputDir.getFullPathName();
}

TEST(EditorSnapshot, JustOpenedEditorMatchesItsReference)
{
    EditorFixture f;
    const auto image = f.editor->createComponentSnapshot(f.editor->getLocalBounds(), true, 1.0f);
    compareWithReference(image, "editor_opened.png");
}

TEST(EditorSnapshot, AboutOverlayMatchesItsReference)
{
    EditorFixture f;
    auto& e = *f.editor;
    e.showAbout();
    // One tick is run by hand between asking for the overlay and checking that it shows. Just the
    // overlay is then drawn, not the editor behind it.
    e.timerCallback();
    ASSERT_TRUE(e.aboutOverlay.isVisible());
    compareWithReference(e.aboutOverlay.createComponentSnapshot(e.aboutOverlay.getLocalBounds(), true, 1.0f),
                         "about_overlay.png");
}

TEST(EditorSnapshot, WidgetsMatchTheirReference)
{
    // The widgets in their lit, pressed and hovered looks, side by side on the card colour.
    juce::Image image(juce::Image::ARGB, 392, 200, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.fillAll(juce::Colour(0xffecebe6u));

    // The looks are set straight into the fields, so the picture does not depend on how far an
    // animation has run.
    Dial big, small;
    big.setSize(176, 176);
    big.shownValue = 0.62f;
    big.glow = 1.0f;
    small.setSize(80, 80);
    small.shownValue = 0.15f;
    KeyButton key("capture", "2"), pressed("u87", "1");
    key.setSize(108, 70);
    key.ledLevel = 1.0f;
    pressed.setSize(108, 70);
    mz::PillButton pill("Close");
    pill.setSize(108, 40);
    pill.primary = true;
    mz::TextLink link("About");
    link.setSize(52, 20);
    link.colour = juce::Colour(0xff77756fu);
    link.justification = juce::Justification::centredRight;

    // The origin is put back after each widget, which keeps the positions absolute. Otherwise 180
    // followed by 270 would draw at 450, outside the 392 wide image.
    const auto at = [&g](int x, int y, const std::function<void()>& paint)
    {
        juce::Graphics::ScopedSaveState state(g);
        g.setOrigin(x, y);
        paint();
    };
    at(0, 0, [&] { big.paint(g); });
    at(180, 0, [&] { small.paint(g); });
    at(270, 0, [&] { key.paintButton(g, false, false); });
    // The two flags are hovered and pressed, in that order.
    at(270, 80, [&] { pressed.paintButton(g, true, true); });
    at(180, 150, [&] { pill.paintButton(g, true, false); });
    at(300, 160, [&] { link.paintButton(g, true, false); });
    compareWithReference(image, "widgets.png");
}

} // namespace
