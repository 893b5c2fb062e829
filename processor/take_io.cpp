#include "processor/mirelane_processor.h"

juce::String MirelaneProcessor::exportTakeToWav() { return {}; }

bool MirelaneProcessor::importAudioFile(const juce::File& file)
{
    juce::ignoreUnused(file);
    return false;
}

bool MirelaneProcessor::computeTakeOverview(float* out, int n)
{
    juce::ignoreUnused(out, n);
    return false;
}
