#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class MirelaneProcessor;

class MirelaneEditor : public juce::AudioProcessorEditor
{
public:
    explicit MirelaneEditor(MirelaneProcessor& owner);
    void paint(juce::Graphics& g) override;
};
