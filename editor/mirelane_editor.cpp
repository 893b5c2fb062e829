#include "editor/mirelane_editor.h"

#include "processor/mirelane_processor.h"

MirelaneEditor::MirelaneEditor(MirelaneProcessor& owner) : AudioProcessorEditor(owner)
{
    setSize(392, 600);
}

void MirelaneEditor::paint(juce::Graphics& g) { g.fillAll(juce::Colours::black); }
