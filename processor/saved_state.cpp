#include "processor/mirelane_processor.h"

void MirelaneProcessor::getStateInformation(juce::MemoryBlock& destData) { juce::ignoreUnused(destData); }

void MirelaneProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    juce::ignoreUnused(data, sizeInBytes);
}
