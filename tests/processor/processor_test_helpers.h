#pragma once

#include "processor/mirelane_processor.h"

// Sets a parameter to a plain value the way the program itself does (no gesture).
inline void setPlainValue(MirelaneProcessor& processor, const char* id, float plainValue)
{
    auto* parameter = processor.parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(plainValue));
}

inline float plainValue(MirelaneProcessor& processor, const char* id)
{
    return processor.parameters.getRawParameterValue(id)->load();
}
