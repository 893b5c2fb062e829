#include "processor/mirelane_processor.h"

#include "editor/mirelane_editor.h"

MirelaneProcessor::MirelaneProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true))
{
}

MirelaneProcessor::~MirelaneProcessor() = default;

void MirelaneProcessor::prepareToPlay(double, int) {}

void MirelaneProcessor::processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) {}

juce::AudioProcessorEditor* MirelaneProcessor::createEditor() { return new MirelaneEditor(*this); }

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new MirelaneProcessor(); }
