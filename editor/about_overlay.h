#pragma once

#include "editor/fast_text.h"
#include "editor/widgets.h"

#include <functional>

// The About card over the editor's content area: a heading card like the take display, the
// notices in a read-only text view, and a Close pill that navigates back (mode 0).
class AboutOverlay : public juce::Component
{
  public:
    AboutOverlay();
    ~AboutOverlay() override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override; // fills the notices view when first shown

    juce::TextEditor noticesView;
    mz::PillButton closeButton{"Close"};
    std::function<void(int)> onNavigate;
    juce::Rectangle<float> cardBounds;

  private:
    TextLine heading, versionLabel, modelName; // shaped once

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutOverlay)
};

// The licence notices shipped with the program (embedded text).
juce::String noticesText();
