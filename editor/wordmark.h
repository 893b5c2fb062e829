#pragma once

#include <juce_graphics/juce_graphics.h>

// Draws the product word at (x, baselineY) with the context's current colour, alternating the
// plain and display faces at `size` pixels with a tracking of -3 % of the size per glyph.
// Returns the x where the word ends.
float drawWordmark(juce::Graphics& g, float x, float baselineY, float size);
