#include "editor/mirelane_editor.h"

#include "editor/palette.h"
#include "processor/mirelane_processor.h"

MirelaneEditor::MirelaneEditor(MirelaneProcessor& owner)
    : AudioProcessorEditor(owner), processorRef(owner), ironAttachment(owner.parameters, "iron", ironDial),
      outAttachment(owner.parameters, "out", outDial),
      finishAttachment(owner.parameters, "finish", finishDial),
      micAttachment(owner.parameters, "mic", voicingKey),
      restoredAttachment(owner.parameters, "restored", restoredKey),
      instrumentAttachment(owner.parameters, "instrument", instrumentKey)
{
    // The low 32 bits of the clock: a different run of quips each time the window opens.
    quipNote.rng.seed(static_cast<std::mt19937::result_type>(
        static_cast<juce::uint32>(juce::Time::currentTimeMillis() & 0xffffffff)));

    for (juce::Component* c :
         {static_cast<juce::Component*>(&finishDial), static_cast<juce::Component*>(&ironDial),
          static_cast<juce::Component*>(&outDial), static_cast<juce::Component*>(&voicingKey),
          static_cast<juce::Component*>(&captureKey), static_cast<juce::Component*>(&restoredKey),
          static_cast<juce::Component*>(&instrumentKey)})
        addAndMakeVisible(c);
    // "instrument" has no visible control: it changes only through the host.
    instrumentKey.setVisible(false);

    // The capture key's look comes from the take state, not from a toggle.
    captureKey.setClickingTogglesState(false);
    captureKey.onClick = [this] { toggleCaptureArm(); };

    aboutLink.colour = Palette::label;
    aboutLink.justification = juce::Justification::centredRight;
    addAndMakeVisible(aboutLink);
    aboutLink.onClick = [this] { showAbout(); };

    // Last child, so that when shown it lies above the dials and keys.
    addChildComponent(aboutOverlay);
    aboutOverlay.onNavigate = [this](int mode) { setOverlayMode(mode); };

    std::fill(std::begin(levelRing), std::end(levelRing), 0.0f);

    setSize(392, 600);
    startTimer(16);
}

MirelaneEditor::~MirelaneEditor() = default;

void MirelaneEditor::resized()
{
    // The card (8, 8, w - 16, h - 16), narrowed by 18 on each side.
    auto area = juce::Rectangle<int>(26, 8, juce::jmax(0, juce::jmax(0, getWidth() - 16) - 36),
                                     juce::jmax(0, getHeight() - 16));

    area.removeFromTop(58); // header, painted
    contentArea = area;

    displayBounds = area.removeFromTop(176).toFloat();
    area.removeFromTop(18);

    auto knobRow = area.removeFromTop(196);
    const auto finishCell = knobRow.removeFromLeft(knobRow.getWidth() * 62 / 100);
    finishDial.setBounds(finishCell.withSizeKeepingCentre(176, 176));

    auto column = knobRow;
    column.removeFromTop(2);
    auto ironCell = column.removeFromTop(column.getHeight() / 2);
    auto outCell = column;
    const auto placeSmallDial = [](Dial& dial, juce::Rectangle<int> cell)
    {
        cell.removeFromBottom(14); // caption strip, painted
        dial.setBounds(cell.withSizeKeepingCentre(80, 80));
    };
    placeSmallDial(ironDial, ironCell);
    placeSmallDial(outDial, outCell);

    area.removeFromTop(24);
    auto keyRow = area.removeFromTop(70);
    const int keyWidth = (keyRow.getWidth() - 16) / 3;
    for (KeyButton* key : {&voicingKey, &captureKey, &restoredKey, &instrumentKey})
    {
        key->setBounds(keyRow.removeFromLeft(keyWidth));
        keyRow.removeFromLeft(8);
    }

    aboutOverlay.setBounds(contentArea.getX(), contentArea.getY(), contentArea.getWidth(), 484);

    area.removeFromTop(8);
    auto linkRow = area.removeFromTop(20);
    aboutLink.setBounds(linkRow.removeFromRight(52));
}

void MirelaneEditor::toggleCaptureArm()
{
    auto& parameters = processorRef.parameters;
    const auto* raw = parameters.getRawParameterValue("capture");
    const bool armedOrOn = raw != nullptr && raw->load() > 0.5f;
    // Off, or on but already spent by an ended capture: arm. Armed and not yet spent: disarm.
    const float newValue = (!armedOrOn || processorRef.captureSpent.load()) ? 1.0f : 0.0f;
    processorRef.captureSpent.exchange(false);
    if (auto* capture = parameters.getParameter("capture"))
        capture->setValueNotifyingHost(newValue);
}

void MirelaneEditor::showAbout()
{
    overlayMode = 4;
}

void MirelaneEditor::setOverlayMode(int mode)
{
    overlayMode = mode;
}

void MirelaneEditor::mouseUp(const juce::MouseEvent&) {}
