/*
 * Turns pointer input on the editor into actions: importing a dropped file, dragging the take out
 * as a WAV file, dismissing the note and stepping the distance with the wheel. Hit tests use
 * displayBounds or the note's own bounds. A drag out needs lastState to be ready and sets
 * externalDragActive until the system reports its end, so that a second one cannot start
 * meanwhile.
 */
#include "editor/mirelane_editor.h"

#include "processor/mirelane_processor.h"

namespace
{
const char* const acceptedExtensions = "wav;aif;aiff;flac;mp3;m4a;caf;aac;ogg";

bool isAccepted(const juce::String& path)
{
    // Judges by the extension alone, ignoring case; the content is not opened here.
    return juce::File(path).hasFileExtension(acceptedExtensions);
}

// Half-open: the right and bottom edges belong to the neighbour.
bool liesIn(juce::Rectangle<float> area, juce::Point<float> p)
{
    return p.x >= area.getX() && p.x < area.getRight() && p.y >= area.getY() && p.y < area.getBottom();
}
} // namespace

bool MirelaneEditor::isInterestedInFileDrag(const juce::StringArray& files)
{
    // One accepted file is enough to take the drag; filesDropped() then imports the first accepted
    // one and ignores the rest.
    for (const auto& path : files)
        if (isAccepted(path))
            return true;
    return false;
}

void MirelaneEditor::fileDragEnter(const juce::StringArray&, int, int)
{
    fileDragHover = true;
}

void MirelaneEditor::fileDragExit(const juce::StringArray&)
{
    fileDragHover = false;
}

void MirelaneEditor::filesDropped(const juce::StringArray& files, int, int)
{
    fileDragHover = false;
    for (const auto& path : files)
    {
        if (isAccepted(path))
        {
            // A refusal or an unreadable file shows through the take state.
            processorRef.importAudioFile(juce::File(path));
            return;
        }
    }
}

void MirelaneEditor::mouseMove(const juce::MouseEvent& event)
{
    const bool overTake = lastState == TakeState::ready && liesIn(displayBounds, event.position);
    setMouseCursor(overTake ? juce::MouseCursor::DraggingHandCursor : juce::MouseCursor::NormalCursor);
}

void MirelaneEditor::mouseDown(const juce::MouseEvent& event)
{
    // The dismissed test keeps the time of the first click, so further clicks do not restart the
    // dismissal.
    if (quipNote.current.has_value() && liesIn(quipNote.bounds, event.position) &&
        !quipNote.current->dismissed)
    {
        quipNote.current->dismissedAt = QuipNote::now();
        quipNote.current->dismissed = true;
    }
}

void MirelaneEditor::mouseDrag(const juce::MouseEvent& event)
{
    // Drag events repeat while the mouse moves, hence the flag. The press, not the current
    // position, must lie in the display, and the 6 pixel threshold keeps a slightly shaky click
    // from exporting a file.
    if (externalDragActive || lastState != TakeState::ready ||
        !liesIn(displayBounds, event.mouseDownPosition) || event.getDistanceFromDragStart() < 6)
        return;

    const juce::String path = processorRef.exportTakeToWav();
    if (path.isEmpty() || !juce::File(path).existsAsFile())
        return;

    // Set before the call: if the end were reported during it, setting the flag afterwards would
    // leave it stuck at true.
    externalDragActive = true;
    // Becomes null if the editor is deleted while the drag is still running, so the callback
    // cannot touch a dead object.
    const juce::Component::SafePointer<MirelaneEditor> editor(this);
    const bool started =
        juce::DragAndDropContainer::performExternalDragDropOfFiles(juce::StringArray(path), false, this,
                                                                   [editor]
                                                                   {
                                                                       if (editor != nullptr)
                                                                           editor->externalDragEnded();
                                                                   });
    // A drag the system refused never reports its end.
    if (!started)
        externalDragActive = false;
}

void MirelaneEditor::externalDragEnded()
{
    externalDragActive = false;
}

void MirelaneEditor::mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel)
{
    const auto strip = displayBounds.withHeight(34.0f);
    if (!liesIn(strip, event.position))
        return;

    auto* parameter = processorRef.parameters.getParameter("distance");
    const auto* raw = processorRef.parameters.getRawParameterValue("distance");
    if (parameter == nullptr || raw == nullptr)
        return;

    // Only the sign of the movement counts, not its size: from 12, a positive sum gives 11 and a
    // negative one 13, held within 2 to 30.
    const float step = wheel.deltaX + wheel.deltaY > 0.0f ? -1.0f : 1.0f;
    const float v = juce::jlimit(2.0f, 30.0f, raw->load() + step);
    const auto& range = parameter->getNormalisableRange();
    // The gesture calls bracket the change so that the host can record it as one edit. The host
    // takes a 0 to 1 value, so the distance is snapped first and converted last.
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(range.convertTo0to1(range.snapToLegalValue(v)));
    parameter->endChangeGesture();
}
