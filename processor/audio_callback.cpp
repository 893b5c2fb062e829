#include "processor/mirelane_processor.h"

void MirelaneProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ignoreUnused(buffer, midi);
}

void MirelaneProcessor::pushLevelPeaks(const juce::AudioBuffer<float>& buffer)
{
    juce::ignoreUnused(buffer);
}

int MirelaneProcessor::popLevelPeaks(float* destination)
{
    juce::ignoreUnused(destination);
    return 0;
}
