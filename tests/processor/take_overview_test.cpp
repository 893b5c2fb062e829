/*
 * Checks how a take is reduced to one peak level per display column. A take goes into a processor
 * whose worker is stopped, computeTakeOverview fills an array, and the result is compared with
 * levels worked out by hand. Levels are magnitudes, so negative samples come back positive. The
 * expected values fit column c of n starting at sample c * length / n, rounded down, and covering
 * at least one sample.
 */
#include "take_io_test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
std::unique_ptr<Take> takeOf(std::vector<float> restored)
{
    auto take = std::make_unique<Take>();
    take->restored = std::move(restored);
    return take;
}

// For each sample of a 100-sample take, the columns a lone spike at that sample lights.
std::vector<std::vector<int>> columnsLitBySample(MirelaneProcessor& processor, int columns)
{
    std::vector<std::vector<int>> lit(100);
    for (size_t k = 0; k < 100; ++k)
    {
        std::vector<float> samples(100, 0.0f);
        // Negative on purpose: the spike lights a column only if its absolute value is taken.
        samples[k] = -1.0f;
        publishReadyTake(processor, takeOf(samples));
        // The -7 filler makes a column that was never written fail the comparison with 0.
        std::vector<float> out(size_t(columns), -7.0f);
        EXPECT_TRUE(processor.computeTakeOverview(out.data(), columns));
        for (int c = 0; c < columns; ++c)
            if (out[size_t(c)] > 0.5f)
                lit[k].push_back(c);
            else
                EXPECT_EQ(out[size_t(c)], 0.0f);
    }
    return lit;
}
} // namespace

TEST(TakeOverview, EightyFourColumnsOverAHundredSamples)
{
    auto processor = makeQuietProcessor();
    // Column 5 runs from 500 / 84 = 5.95 to 600 / 84 = 7.14, which rounds down to samples 5 and 6.
    const auto lit = columnsLitBySample(*processor, 84);

    // Column 0 covers sample 0 only, 5 covers 5 and 6, 6 covers 7 only, 83 covers 98 and 99.
    EXPECT_EQ(lit[0], std::vector<int>{0});
    EXPECT_EQ(lit[1], std::vector<int>{1});
    EXPECT_EQ(lit[5], std::vector<int>{5});
    EXPECT_EQ(lit[6], std::vector<int>{5});
    EXPECT_EQ(lit[7], std::vector<int>{6});
    EXPECT_EQ(lit[98], std::vector<int>{83});
    EXPECT_EQ(lit[99], std::vector<int>{83});

    // Fewer columns than samples: every sample in exactly one column, in order, none skipped.
    int expected = 0;
    for (size_t k = 0; k < 100; ++k)
    {
        ASSERT_EQ(lit[k].size(), 1u) << k;
        EXPECT_TRUE(lit[k][0] == expected || lit[k][0] == expected + 1) << k;
        expected = lit[k][0];
    }
    EXPECT_EQ(expected, 83);
}

TEST(TakeOverview, MoreColumnsThanSamplesRepeatSamples)
{
    auto processor = makeQuietProcessor();
    publishReadyTake(*processor, takeOf({0.1f, -0.5f, 0.3f}));
    float out[8];
    ASSERT_TRUE(processor->computeTakeOverview(out, 8));
    // Column c shows sample c * 3 / 8 rounded down, so sample 0 fills three columns, sample 1
    // three and sample 2 two.
    const float expected[8] = {0.1f, 0.1f, 0.1f, 0.5f, 0.5f, 0.5f, 0.3f, 0.3f};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(out[c], expected[c]) << c;
}

TEST(TakeOverview, ShowsTheVoicedFinishedRenderOnlyWhenItMatchesTheTakeLength)
{
    auto processor = makeQuietProcessor();
    auto rendered = takeOf(std::vector<float>(84, 0.25f));
    // Restored is 0.25 and both partial renders are 0.5, so 0.75 can only come from
    // voicedFinished.
    rendered->voiced = rendered->finished = std::vector<float>(84, 0.5f);
    rendered->voicedFinished = std::vector<float>(84, -0.75f);
    publishReadyTake(*processor, std::move(rendered));
    float out[84];
    ASSERT_TRUE(processor->computeTakeOverview(out, 84));
    EXPECT_EQ(out[0], 0.75f);
    EXPECT_EQ(out[83], 0.75f);

    auto mismatched = takeOf(std::vector<float>(84, 0.25f));
    // One sample shorter than restored, so the overview has to fall back to 0.25.
    mismatched->voicedFinished = std::vector<float>(83, -0.75f);
    publishReadyTake(*processor, std::move(mismatched));
    ASSERT_TRUE(processor->computeTakeOverview(out, 84));
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[83], 0.25f);
}

TEST(TakeOverview, NaNDoesNotRaiseAColumn)
{
    auto processor = makeQuietProcessor();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Column 0 meets a NaN before 0.5 and must not keep it as its maximum; column 1 holds only NaN
    // and stays at 0.
    publishReadyTake(*processor, takeOf({nan, 0.5f, nan, nan}));
    float out[2];
    ASSERT_TRUE(processor->computeTakeOverview(out, 2));
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], 0.0f);
}

TEST(TakeOverview, NothingToShowLeavesTheColumnsAlone)
{
    auto processor = makeQuietProcessor();
    float out[4] = {9.0f, 9.0f, 9.0f, 9.0f};
    EXPECT_FALSE(processor->computeTakeOverview(out, 4));

    publishReadyTake(*processor, takeOf({0.5f}));
    EXPECT_FALSE(processor->computeTakeOverview(out, 0));
    EXPECT_FALSE(processor->computeTakeOverview(out, -3));
    for (float v : out)
        EXPECT_EQ(v, 9.0f);
}
