#pragma once

#include "processor/mirelane_processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

// Tests of the trace switch, which is read once per process: each case runs in a child process
// (EXPECT_EXIT) under the MIRELANE_TRACE it sets, and the parent's own value is put back after.
class TraceSwitchTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* value = std::getenv("MIRELANE_TRACE"))
            saved = value;
    }
    void TearDown() override
    {
        if (saved)
            setenv("MIRELANE_TRACE", saved->c_str(), 1);
        else
            unsetenv("MIRELANE_TRACE");
    }

  private:
    std::optional<std::string> saved;
};
