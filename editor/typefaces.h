#pragma once

#include <juce_graphics/juce_graphics.h>

// The editor's four faces, all embedded in the binary: no text is ever drawn in a system font.
// Each accessor parses its typeface once per process and returns a new font of `height` pixels
// on it.
juce::Font monoFont(float height);          // monospaced, regular: labels, readouts, buttons
juce::Font plainMediumFont(float height);   // plain cut, medium: wordmark
juce::Font displayMediumFont(float height); // display cut, medium: wordmark
juce::Font handwrittenFont(float height);   // handwriting: the quip note
