#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstddef>

// One of the audio files made at build time: a second at 44100 Hz of a 0.5 sine at 440 Hz on
// the left channel and silence on the right.
inline juce::File fixture(const juce::String& name)
{
    return juce::File(MIRELANE_TEST_AUDIO_DIR).getChildFile(name);
}

// Amplitude of the 440 Hz component over the middle half of x.
inline double toneAmplitude(const float* x, std::size_t length, double rate)
{
    const std::size_t from = length / 4, to = 3 * length / 4;
    double s = 0.0, c = 0.0;
    for (std::size_t i = from; i < to; ++i)
    {
        const double phase = 2.0 * juce::MathConstants<double>::pi * 440.0 * double(i) / rate;
        s += x[i] * std::sin(phase);
        c += x[i] * std::cos(phase);
    }
    return 2.0 * std::sqrt(s * s + c * c) / double(to - from);
}
