#pragma once

#include <juce_graphics/juce_graphics.h>

// A rounded rectangle's outline drawn as drawRoundedRectangleFast draws it (the corner rows
// stroked, the rows between them filled as two columns), with the stroke's outline path made
// once and again only when the rectangle, corner or thickness change: turning the rounded
// rectangle into a stroke outline costs more than filling it. Same pixels.
class RoundedOutline
{
  public:
    void draw(juce::Graphics& g, juce::Rectangle<float> r, float corner, float thickness);

  private:
    juce::Rectangle<float> madeFor;
    float madeCorner = -1.0f, madeThickness = -1.0f;
    juce::Path outline;
};
