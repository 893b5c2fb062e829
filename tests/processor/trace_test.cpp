/*
 * Checks that the MIRELANE_TRACE variable is read once and the answer kept: a non-empty value
 * turns tracing on, an empty or missing one keeps it off, and later changes have no effect. Traced
 * lines go to stderr behind a "[mirelane]" prefix.
 */
#include "processor/trace.h"
#include "processor_test_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using ::testing::HasSubstr;
using ::testing::Not;

class TraceSwitch : public TraceSwitchTest
{
};

TEST_F(TraceSwitch, NonEmptyValueTurnsTracingOnForTheLifeOfTheProcess)
{
    setenv("MIRELANE_TRACE", "1", 1);
    // The statement runs in a child process, whose exit code carries isTraceEnabled back. The
    // literal is split before "e" because that letter would otherwise be read as part of the hex
    // escape.
    EXPECT_EXIT(
        {
            trace("capture: start at 42 (host timeline)");
            unsetenv("MIRELANE_TRACE");
            trace(juce::String(juce::CharPointer_UTF8("gr\xc3\xb6\xc3\x9f"
                                                      "e")));
            std::_Exit(isTraceEnabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        HasSubstr("[mirelane] capture: start at 42 (host timeline)\n[mirelane] gr\xc3\xb6\xc3\x9f"
                  "e\n"));
}

TEST_F(TraceSwitch, EmptyOrMissingValueKeepsTracingOffEvenIfSetLater)
{
    for (const bool empty : {true, false})
    {
        SCOPED_TRACE(empty ? "empty" : "missing");
        if (empty)
            setenv("MIRELANE_TRACE", "", 1);
        else
            unsetenv("MIRELANE_TRACE");
        EXPECT_EXIT(
            {
                trace("first");
                setenv("MIRELANE_TRACE", "1", 1);
                trace("second");
                std::_Exit(isTraceEnabled() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), Not(HasSubstr("[mirelane]")));
    }
}
} // namespace
