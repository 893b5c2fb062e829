#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// Longest capture and longest stretch of a dropped file that is imported.
constexpr double maxTakeSeconds = 180.0;
// A capture must hold more than this to be restored.
constexpr double minCaptureSeconds = 0.5;

// Values held in MirelaneProcessor::takeState.
namespace TakeState
{
enum Value : int
{
    idle = 0,
    capturing = 1,
    captured = 2, // restore pending or running
    ready = 3,
    failed = 4
};
}

// One published take. Filled completely by its publisher and never changed afterwards, so
// readers use it without a lock.
struct Take
{
    std::vector<float> restored;
    std::vector<float> voiced;
    std::vector<float> finished;
    std::vector<float> voicedFinished;
    juce::int64 timelineStart = 0;
    double sampleRate = 48000.0;
    juce::String name;

    // Either all three renders are present or none.
    bool hasRenders() const noexcept { return !voicedFinished.empty(); }
};
