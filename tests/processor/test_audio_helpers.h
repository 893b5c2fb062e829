#pragma once

#include "tests/restorer/test_signals.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

// One of the audio files made at build time: a second at 44100 Hz of a 0.5 sine at 440 Hz on
// the left channel and silence on the right.
inline juce::File fixture(const juce::String& name)
{
    return juce::File(MIRELANE_TEST_AUDIO_DIR).getChildFile(name);
}

// Amplitude of the 440 Hz component over the middle half of x.
inline double toneAmplitude(const float* x, std::size_t length, double rate)
{
    return test_signals::amplitudeAt(std::vector<float>(x, x + length), 440.0, length / 4, 3 * length / 4,
                                     rate);
}
