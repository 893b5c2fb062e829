#pragma once

#include "processor/mirelane_processor.h"
#include "processor_test_helpers.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

// A host play head whose answers the test sets between blocks.
class ScriptedPlayHead : public juce::AudioPlayHead
{
  public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!hasPosition)
            return {};
        PositionInfo info;
        if (hasSampleTime)
            info.setTimeInSamples(samplePosition);
        info.setIsPlaying(isPlaying);
        return info;
    }

    bool hasPosition = true;
    bool hasSampleTime = true;
    bool isPlaying = true;
    juce::int64 samplePosition = 0;
};

// Deterministic test signal, different per channel and never silent for long.
inline float testSignal(int channel, juce::int64 index)
{
    const double t = (double)index;
    return (float)(0.5 * std::sin(0.0123 * t + channel) + 0.25 * std::sin(0.377 * t * (channel + 1)));
}

inline juce::AudioBuffer<float> makeTestInput(int channels, int n, juce::int64 offset)
{
    juce::AudioBuffer<float> buffer(channels, n);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            buffer.setSample(ch, i, testSignal(ch, offset + i));
    return buffer;
}

inline std::unique_ptr<Take> makeRampTake(size_t length, juce::int64 timelineStart, bool withRenders,
                                          double sampleRate = 48000.0)
{
    auto take = std::make_unique<Take>();
    take->timelineStart = timelineStart;
    take->sampleRate = sampleRate;
    for (size_t i = 0; i < length; ++i)
    {
        const float x = 0.001f * (float)(i % 700) - 0.3f;
        take->restored.push_back(x);
        if (withRenders)
        {
            take->voiced.push_back(0.5f * x + 0.1f);
            take->finished.push_back(-x);
            take->voicedFinished.push_back(0.25f - x);
        }
    }
    return take;
}

// Feeds silence with the bypass flag set straight into the processor's convolution until its
// dry/wet cross-fade is over, so later bypassed blocks pass untouched.
inline void settleVoicingBypassed(MirelaneProcessor& processor)
{
    juce::AudioBuffer<float> silence(processor.getTotalNumOutputChannels(), processor.voicingStep);
    for (int i = 0; i < 20 * 512 / processor.voicingStep; ++i)
    {
        silence.clear();
        juce::dsp::AudioBlock<float> block(silence);
        juce::dsp::ProcessContextReplacing<float> context(block);
        context.isBypassed = true;
        processor.voicingConvolution.process(context);
    }
}

// A processor at 48 kHz driven by a scripted play head whose stages after playback are exact
// pass-throughs: voicing off with its bypass cross-fade finished, iron at 0 and the output gain
// at unity. What the callback itself does shows in the output bit for bit.
struct TransparentProcessor
{
    explicit TransparentProcessor(int maximumBlock = 4096)
    {
        processor.setPlayHead(&head);
        setPlainValue(processor, "mic", 0.0f);
        setPlainValue(processor, "iron", 0.0f);
        processor.prepareToPlay(48000.0, maximumBlock);
        processor.ironSmoothed.setCurrentAndTargetValue(0.0);
        settleVoicingBypassed(processor);

        // One stopped block takes the output gain through its fade-in.
        head.isPlaying = false;
        head.samplePosition = -100000;
        juce::AudioBuffer<float> silence(2, 1024);
        silence.clear();
        processor.processBlock(silence, midi);
        head.isPlaying = true;
        head.samplePosition = 0;
    }

    // Processes `buffer` in place; a playing timeline then moves on by the block's length.
    void process(juce::AudioBuffer<float>& buffer)
    {
        processor.processBlock(buffer, midi);
        if (head.isPlaying && head.hasPosition && head.hasSampleTime)
            head.samplePosition += buffer.getNumSamples();
    }

    // Processes the test signal at the play head's position (or `offset`) and returns the output.
    juce::AudioBuffer<float> processTestInput(int channels, int n, juce::int64 offset)
    {
        auto buffer = makeTestInput(channels, n, offset);
        process(buffer);
        return buffer;
    }

    MirelaneProcessor processor;
    ScriptedPlayHead head;
    juce::MidiBuffer midi;
};
