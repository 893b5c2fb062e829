/*
 * Prints diagnostic lines to standard error while an environment variable, read once and then
 * remembered, is set and not empty.
 */
#include "processor/trace.h"

#include <cstdio>
#include <cstdlib>

bool isTraceEnabled()
{
    static const bool enabled = []
    {
        const char* value = std::getenv("MIRELANE_TRACE");
        return value != nullptr && value[0] != '\0';
    }();
    return enabled;
}

void trace(const juce::String& text)
{
    if (isTraceEnabled())
        std::fprintf(stderr, "[mirelane] %s\n", text.toRawUTF8());
}
