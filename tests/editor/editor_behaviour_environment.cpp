// JUCE's GUI side for the editor tests: message manager, fonts, images. Nothing here opens a
// window. Initialisation is counted by JUCE, so other suites' environments may sit beside it.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
class EditorGuiEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

  private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new EditorGuiEnvironment);
} // namespace
