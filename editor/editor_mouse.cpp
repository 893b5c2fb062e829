#include "editor/mirelane_editor.h"

bool MirelaneEditor::isInterestedInFileDrag(const juce::StringArray&)
{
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

void MirelaneEditor::filesDropped(const juce::StringArray&, int, int)
{
    fileDragHover = false;
}

void MirelaneEditor::mouseMove(const juce::MouseEvent&) {}

void MirelaneEditor::mouseDown(const juce::MouseEvent&) {}

void MirelaneEditor::mouseDrag(const juce::MouseEvent&) {}

void MirelaneEditor::externalDragEnded()
{
    externalDragActive = false;
}

void MirelaneEditor::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) {}
