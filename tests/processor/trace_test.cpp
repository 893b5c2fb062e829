#include "processor/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace
{
using ::testing::HasSubstr;
using ::testing::Not;

// The switch is read once per process, so each case runs in a fresh child process.
class TraceSwitch : public ::testing::Test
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

TEST_F(TraceSwitch, NonEmptyValueTurnsTracingOnForTheLifeOfTheProcess)
{
    setenv("MIRELANE_TRACE", "1", 1);
    EXPECT_EXIT(
        {
            trace("capture: start at 42 (host timeline)");
            unsetenv("MIRELANE_TRACE");
            trace(juce::String(juce::CharPointer_UTF8("gr\xc3\xb6\xc3\x9f"
                                                      "e")));
            std::exit(isTraceEnabled() ? 0 : 1);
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
                std::exit(isTraceEnabled() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), Not(HasSubstr("[mirelane]")));
    }
}
} // namespace
