/*
 * Builds fonts from typeface files embedded in the binary: each accessor loads its typeface on the
 * first call, keeps it in a function-local static, and wraps it in a font of the requested height.
 */
#include "editor/typefaces.h"

#include "resources/embedded.h"

namespace
{
juce::Typeface::Ptr loadEmbeddedTypeface(const char* fileName)
{
    const auto resource = mirelane::findEmbeddedResource(fileName);
    // Stops a debug build when the lookup gives no data for the name.
    jassert(resource.data != nullptr);
    return juce::Typeface::createSystemTypefaceFor(
        juce::Span<const std::byte>(reinterpret_cast<const std::byte*>(resource.data), resource.size));
}

juce::Font fontOn(const juce::Typeface::Ptr& typeface, float height)
{
    return juce::Font(juce::FontOptions(typeface).withHeight(height));
}
} // namespace

juce::Font monoFont(float height)
{
    // Initialised once, even if threads race to the first call; fonts of different heights then
    // share this typeface.
    static const juce::Typeface::Ptr typeface = loadEmbeddedTypeface("RedHatMono_400Regular.ttf");
    return fontOn(typeface, height);
}

juce::Font plainMediumFont(float height)
{
    static const juce::Typeface::Ptr typeface = loadEmbeddedTypeface("RedHatText_500Medium.ttf");
    return fontOn(typeface, height);
}

juce::Font displayMediumFont(float height)
{
    static const juce::Typeface::Ptr typeface = loadEmbeddedTypeface("RedHatDisplay_500Medium.ttf");
    return fontOn(typeface, height);
}

juce::Font handwrittenFont(float height)
{
    static const juce::Typeface::Ptr typeface = loadEmbeddedTypeface("Mansalva_400Regular.ttf");
    return fontOn(typeface, height);
}
