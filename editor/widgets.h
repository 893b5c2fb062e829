#pragma once

#include "editor/fast_shapes.h"

#include <juce_gui_basics/juce_gui_basics.h>

// Rotary knob: tick ring, value arc with glow, pointer cap. The editor writes shownValue and
// glow each tick; JUCE's slider does the dragging.
class Dial : public juce::Slider
{
  public:
    Dial();
    ~Dial() override;
    void paint(juce::Graphics& g) override;

    float shownValue = 0.0f; // displayed position, 0..1
    float glow = 0.0f;       // 0..1

  private:
    // The outlines of the dial's shapes, built when the size, the value or the glow they follow
    // changes rather than on every frame; each frame fills them all again.
    struct FixedShapes
    {
        int width = -1, height = -1;
        float accuracy = 0.0f; // the pixel scale the strokes were flattened for
        juce::Path shadow, face, rim, majorTicks, minorTicks, track;
    };
    struct ValueShapes
    {
        float shownValue = 0.0f, glow = 0.0f;
        bool valid = false;
        juce::Path glowArc, arc, cap, pointer;
    };
    void updateShapes(float accuracy);

    FixedShapes fixedShapes;
    ValueShapes valueShapes;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Dial)
};

// Keyboard-key toggle with a corner caption and an LED.
class KeyButton : public juce::Button
{
  public:
    KeyButton(const juce::String& buttonText, const juce::String& captionText);
    ~KeyButton() override;
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

    float ledLevel = 0.0f; // 0..1
    juce::String caption;

  private:
    KeptRoundedRectangle side, body;
    KeptTextLine captionLine, textLine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(KeyButton)
};

namespace mz
{
// Rounded push button, normal or primary colours.
class PillButton : public juce::Button
{
  public:
    explicit PillButton(const juce::String& buttonText);
    ~PillButton() override;
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

    bool primary = false;

  private:
    KeptRoundedRectangle side, body;
    KeptTextLine textLine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PillButton)
};

// Text button that darkens and underlines while hovered.
class TextLink : public juce::Button
{
  public:
    explicit TextLink(const juce::String& buttonText);
    ~TextLink() override;
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

    juce::Colour colour;
    int justification = juce::Justification::centredLeft;

  private:
    KeptTextLine textLine;
    juce::String measuredText; // the text whose width underlineWidth holds
    float underlineWidth = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TextLink)
};
} // namespace mz
