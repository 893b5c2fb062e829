#pragma once

#include <juce_graphics/juce_graphics.h>

// The editor's colours; every drawing of the editor takes its colours from here.
namespace Palette
{
inline const juce::Colour background{0xffd9d8d3u};
inline const juce::Colour card{0xffecebe6u};
inline const juce::Colour label{0xff77756fu};
inline const juce::Colour outline{0xffc8c6bfu};
inline const juce::Colour blue{0xff5a6effu};
inline const juce::Colour unlit{0xff2b2d2bu};
inline const juce::Colour face{0xfff6f5f1u};
inline const juce::Colour track{0xffd3d1cau};
inline const juce::Colour ink{0xff121211u};
inline const juce::Colour red{0xffe8322bu};
inline const juce::Colour light{0xffedece5u};
inline const juce::Colour dim{0xff6f6e68u};
inline const juce::Colour accent{0xff2b45ffu};
inline const juce::Colour display{0xff101211u};
} // namespace Palette
