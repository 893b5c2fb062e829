// The editor drawn in its main states, compared with reference images made by this project
// (tests/editor/reference). Set MIRELANE_UPDATE_REFERENCES=1 to write them anew after a
// deliberate change of the look; a mismatch leaves the drawn image in the build folder.
#include "editor_state_helpers.h"

#include <cstdlib>
#include <functional>

namespace
{
juce::File referenceFolder()
{
    return juce::File(MIRELANE_SOURCE_DIR).getChildFile("tests/editor/reference");
}

juce::Image drawEditor(MirelaneEditor& editor)
{
    return editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
}

bool writePng(const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    file.getParentDirectory().createDirectory();
    juce::FileOutputStream out(file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out);
}

// Largest channel difference of a pixel that still counts as equal, and the share of pixels
// allowed beyond it (glyph edges may differ by a step of the rasteriser).
constexpr int channelTolerance = 12;
constexpr double outlierShare = 0.002;

void compareWithReference(const juce::Image& drawn, const juce::String& name)
{
    const auto reference = referenceFolder().getChildFile(name + ".png");
    if (std::getenv("MIRELANE_UPDATE_REFERENCES") != nullptr)
    {
        ASSERT_TRUE(writePng(drawn, reference));
        return;
    }
    const auto expected = juce::ImageFileFormat::loadFrom(reference);
    ASSERT_TRUE(expected.isValid()) << "missing reference " << reference.getFullPathName();
    ASSERT_EQ(expected.getWidth(), drawn.getWidth());
    ASSERT_EQ(expected.getHeight(), drawn.getHeight());

    int outliers = 0;
    int worst = 0;
    for (int y = 0; y < drawn.getHeight(); ++y)
        for (int x = 0; x < drawn.getWidth(); ++x)
        {
            const auto a = drawn.getPixelAt(x, y);
            const auto b = expected.getPixelAt(x, y);
            const int diff =
                std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                          std::abs(a.getBlue() - b.getBlue()), std::abs(a.getAlpha() - b.getAlpha())});
            worst = std::max(worst, diff);
            if (diff > channelTolerance)
                ++outliers;
        }
    const double share = double(outliers) / double(drawn.getWidth() * drawn.getHeight());
    if (share > outlierShare)
        writePng(drawn, juce::File(MIRELANE_BINARY_DIR).getChildFile("editor-snapshots/" + name + ".png"));
    EXPECT_LE(share, outlierShare) << name << ": " << outliers << " pixels differ, worst by " << worst;
}

struct Scene
{
    const char* name;
    std::function<void(EditorRig&)> setUp;
};
} // namespace

TEST(EditorStateSnapshot, MatchesTheReferenceInEachState)
{
    const Scene scenes[] = {
        {"idle", [](EditorRig&) {}},
        {"capturing",
         [](EditorRig& rig)
         {
             setPlainValue(*rig.processor, "capture", 1.0f);
             rig.processor->takeState.store(TakeState::capturing);
             rig.processor->captureWriteIndex.store(65 * 48000);
             // A phrase of about a second: peaks swell and fall, three per tick.
             for (int i = 0; i < 84; ++i)
             {
                 rig.pushPeaks({0.05f + 0.6f * std::abs(std::sin(0.11f * float(i))) * float(i % 7) / 6.0f});
                 if (i % 3 == 2)
                     rig.tick();
             }
         }},
        {"restoring",
         [](EditorRig& rig)
         {
             rig.processor->restoreProgress.store(0.5f);
             rig.processor->takeState.store(TakeState::captured);
             rig.tick(40);
             rig.editor->shownProgress = 0.5f;
         }},
        {"ready",
         [](EditorRig& rig)
         {
             rig.publishTake(83.9);
             rig.processor->takeAudible.store(true);
             rig.processor->blockPosition.store(juce::int64(83.9 * 48000.0 * 0.4));
             rig.tick(60);
         }},
        {"failed",
         [](EditorRig& rig)
         {
             rig.processor->failureMessage = "restorer model not found";
             rig.processor->takeState.store(TakeState::failed);
             rig.tick(20);
             rig.editor->quipNote.current.reset();
         }},
    };
    for (const auto& scene : scenes)
    {
        SCOPED_TRACE(scene.name);
        EditorRig rig;
        rig.finishIntro();
        scene.setUp(rig);
        // The phase sets the ripple and the pulses: the same for every run.
        rig.editor->animationPhase = 40.0f;
        rig.tick();
        compareWithReference(drawEditor(*rig.editor), scene.name);
    }
}
