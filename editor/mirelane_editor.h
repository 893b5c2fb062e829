#pragma once

#include "editor/about_overlay.h"
#include "editor/fast_outline.h"
#include "editor/fast_text.h"
#include "editor/quip_note.h"
#include "editor/widgets.h"

#include <juce_audio_processors/juce_audio_processors.h>

class MirelaneProcessor;
struct Take;

// The plug-in window: one fixed 392 x 600 card with the take display, three dials, the keys
// and the About link, hosting the About overlay. Message thread only. The timer (every 16 ms)
// follows the processor and sets the members below; painting only reads them.
class MirelaneEditor : public juce::AudioProcessorEditor,
                       public juce::FileDragAndDropTarget,
                       public juce::Timer
{
  public:
    explicit MirelaneEditor(MirelaneProcessor& owner);
    ~MirelaneEditor() override;

    // juce::Component
    void mouseMove(const juce::MouseEvent& event) override;
    void mouseDown(const juce::MouseEvent& event) override;
    void mouseDrag(const juce::MouseEvent& event) override;
    void mouseUp(const juce::MouseEvent& event) override;
    void mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override;
    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

    // juce::FileDragAndDropTarget
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void fileDragEnter(const juce::StringArray& files, int x, int y) override;
    void fileDragExit(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    // juce::Timer
    void timerCallback() override;

    // Capture key: arms (also re-arms after a capture has ended) or disarms "capture".
    void toggleCaptureArm();
    // About link: asks for the About overlay; the timer shows it at its next tick.
    void showAbout();
    // Overlay navigation: 0 no overlay, 4 About.
    void setOverlayMode(int mode);
    // End of a drag-out, called by JUCE when the operating system's drag is over.
    void externalDragEnded();

    MirelaneProcessor& processorRef;

    Dial finishDial;
    Dial ironDial;
    Dial outDial;

    KeyButton voicingKey{"u87", "1"};
    KeyButton captureKey{"capture", "2"};
    KeyButton restoredKey{"restored", "3"};
    KeyButton instrumentKey{"instr", "4"};

    // After the controls, so they go before them.
    juce::AudioProcessorValueTreeState::SliderAttachment ironAttachment;
    juce::AudioProcessorValueTreeState::SliderAttachment outAttachment;
    juce::AudioProcessorValueTreeState::SliderAttachment finishAttachment;
    juce::AudioProcessorValueTreeState::ButtonAttachment micAttachment;
    juce::AudioProcessorValueTreeState::ButtonAttachment restoredAttachment;
    juce::AudioProcessorValueTreeState::ButtonAttachment instrumentAttachment;

    int lastState = 0;    // take state seen at the previous tick
    int messageCycle = 0; // 0..2, advanced on every state change
    bool fileDragHover = false;
    bool externalDragActive = false;
    bool easyTigerShown = false; // the clipping quip came during this capture

    QuipNote quipNote;
    juce::Colour quipColour{0xffecebe6u};
    juce::Colour quipAlertColour{0xffe8322bu};

    float dropOverlayAlpha = 0.0f;
    float stateFlash = 0.0f;
    float shownProgress = 0.0f;

    juce::String statusText;
    juce::Rectangle<float> displayBounds;

    float levelRing[84] = {};
    float takeOverview[84] = {};

    const Take* overviewTake = nullptr;
    bool overviewValid = false;
    float overviewPeak = 0.0f;
    float takeViewFade = 0.0f;
    float playPosition = -1.0f;

    int levelRingWrite = 0;
    float meterHold = 0.0f;
    float meterDb = -90.0f;
    float meterLevel = 0.0f;
    float levelRingPeak = 0.1f;
    float introSweep = 0.0f;
    float animationPhase = 0.0f;
    float silence = 1.0f;

    AboutOverlay aboutOverlay;
    mz::TextLink aboutLink{"About"};
    int overlayMode = 0;              // 0 no overlay, 4 About requested
    juce::Rectangle<int> contentArea; // below the header; where the overlay goes

    int overlayShownMode = 0; // the mode the overlay was last shown or hidden for (timer)

    // The intro quip comes once per process, whichever editor shows it.
    static inline bool introQuipShown = false;

  private:
    // The painted lines of text, each shaped again only when it changes.
    struct PaintedTexts
    {
        TextLine model, voicing, readout, status, drop;
        TextLine pills[5];
        TextLine captions[3];
    };
    PaintedTexts paintedTexts;
    RoundedOutline cardOutline;
    RoundedOutline pillOutlines[5];

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MirelaneEditor)
};
