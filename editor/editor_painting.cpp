#include "editor/mirelane_editor.h"

#include "editor/palette.h"

void MirelaneEditor::paint(juce::Graphics& g)
{
    g.fillAll(Palette::background);
}

void MirelaneEditor::paintOverChildren(juce::Graphics& g)
{
    if (!aboutOverlay.isVisible())
        quipNote.draw(g, {displayBounds.getRight() - 18.0f, displayBounds.getY() + 30.0f});
}
