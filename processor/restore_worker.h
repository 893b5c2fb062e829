#pragma once

#include <juce_core/juce_core.h>

// Threads the offline work may keep busy: the restorer's runtime and the shared pool of the
// renders. Two physical cores stay free for the host and the audio thread; at least 2, at most 8.
int restorerThreadCount(int physicalCores);

// True once the millisecond counter has moved on more than 400 ms since changedAtMs; the
// difference is taken in unsigned 32-bit arithmetic, so the counter may wrap in between.
bool distanceChangeSettled(juce::uint32 changedAtMs, juce::uint32 nowMs);
