// One JUCE initialisation for a whole suite of the plug-in's tests: the processor starts a thread
// and a timer, and its parameters and the editor need the message manager. Nothing here opens a
// window: painting goes into images.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
class JuceEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

  private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new JuceEnvironment);
} // namespace
