#include "editor/quip_note.h"

void QuipNote::show(const juce::String&, juce::Colour, bool, bool) {}

juce::String QuipNote::pickQuip(const char* const* texts, std::size_t count)
{
    if (count == 0)
        return {};
    return juce::String(texts[0]);
}

bool QuipNote::draw(juce::Graphics&, juce::Point<float>)
{
    return false;
}

double QuipNote::now()
{
    return juce::Time::getMillisecondCounterHiRes() * 0.001;
}

juce::Path truncatePathToLength(const juce::Path&, float)
{
    return {};
}
