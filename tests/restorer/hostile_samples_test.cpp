// The restore job given samples that are no audio: NaN, infinities, values far past full scale.
// It restores what it would restore with those samples silenced (or clipped): finite samples, at
// the take's length at 48 kHz.
#include "restorer/restore_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

// Runs the job twice for each rate, length and kind of damage, once on the damaged take and once
// on a copy repaired by hand, and requires identical output.
TEST(HostileSamples, TheRestoreJobHearsSilenceForNonFiniteSamples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Damage
    {
        const char* label;
        float value;
        float silencedAs;
    };
    const Damage damages[] = {{"NaN", nan, 0.0f}, {"+inf", inf, 0.0f}, {"-inf", -inf, 0.0f}, {"3e38", 3.0e38f, 1.0e6f}};
    // Hands each chunk back unchanged, so no model has a part in the result.
    const ChunkPass identity = [](const std::vector<float>& chunk) { return chunk; };
    const ProgressCallback keepGoing = [](float) { return true; };

    for (const double rate : {48000.0, 44100.0})
        for (const size_t length : {size_t(1), size_t(4096), size_t(20000), size_t(60000)})
            for (const Damage& d : damages)
            {
                std::vector<float> take(length), silenced;
                for (size_t i = 0; i < length; ++i)
                    take[i] = float(0.4 * std::sin(0.029 * double(i)));
                for (size_t i = 0; i < length; i += 1201)
                    take[i] = d.value;
                // The stride of 1201 starts at sample 0 but misses the last one: for 4096 samples
                // it stops at 3603.
                take.back() = d.value;
                silenced = take;
                for (float& v : silenced)
                    if (!(std::abs(v) <= 1.0f))
                        v = d.silencedAs;

                const std::string where =
                    std::string(d.label) + ", " + std::to_string(length) + " samples at " + std::to_string(rate);
                const std::vector<float> got = restoreVocalTakeWith(identity, take, rate, keepGoing, {});
                const std::vector<float> expected = restoreVocalTakeWith(identity, silenced, rate, keepGoing, {});
                // Stops here on a mismatch, since the loop below indexes both results by one size.
                ASSERT_EQ(got.size(), expected.size()) << where;
                // One sample of slack for rounding: 4096 samples at 44100 Hz give 4458.23.
                EXPECT_NEAR(double(got.size()), double(length) * 48000.0 / rate, 1.0) << where;
                size_t nonFinite = 0, differing = 0;
                for (size_t i = 0; i < got.size(); ++i)
                {
                    nonFinite += std::isfinite(got[i]) ? 0 : 1;
                    // Equal infinities would pass this comparison, hence the separate finiteness
                    // count.
                    differing += got[i] == expected[i] ? 0 : 1;
                }
                EXPECT_EQ(nonFinite, 0u) << where;
                EXPECT_EQ(differing, 0u) << where;
            }
}
