#pragma once

#include <juce_core/juce_core.h>

// True when MIRELANE_TRACE held a non-empty value the first time this was called.
bool isTraceEnabled();

// Writes "[mirelane] <text>" to standard error when tracing is on.
void trace(const juce::String& text);
