// The renders' entry points given samples that are no audio: NaN, infinities, values far past
// full scale. They render what they would render with those samples silenced (or clipped), so
// every output sample is finite and every length as asked.
#include "renders/finish_chain.h"
#include "renders/mic_model.h"
#include "renders/mic_model_settings.h"
#include "renders/take_renders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Pairs a bad sample value with the finite one that must lead to the same render.
struct Damage
{
    const char* label;
    float value;
    float silencedAs; // what the entry point reads in its place
};
// The three non-finite values must act as silence, while 3e38 is finite and must act as a sample
// clipped to 1e6.
const Damage damages[] = {{"NaN", nan, 0.0f}, {"+inf", inf, 0.0f}, {"-inf", -inf, 0.0f}, {"3e38", 3.0e38f, 1.0e6f}};

// Two multiplied sines with a peak of at most 0.4 and no random numbers, so each call with the
// same length gives the same samples.
std::vector<float> voice(size_t length)
{
    std::vector<float> x(length);
    for (size_t i = 0; i < length; ++i)
        x[i] = float(0.4 * std::sin(0.031 * double(i)) * (0.6 + 0.4 * std::sin(0.0007 * double(i))));
    return x;
}

// The voice with every 997th sample (and the first and last) replaced by `value`.
std::vector<float> damaged(const std::vector<float>& x, float value)
{
    std::vector<float> y(x);
    // The stride hits 0, 997, 1994 and so on; 4095 samples get five hits here plus the last one
    // below. back() needs a non-empty take, and with a length of 1 both writes land on the same
    // sample.
    for (size_t i = 0; i < y.size(); i += 997)
        y[i] = value;
    y.back() = value;
    return y;
}

void expectSameFiniteSamples(const std::vector<float>& got, const std::vector<float>& expected, const std::string& where)
{
    // The loop indexes expected by got's size, so a size mismatch has to stop here. ASSERT leaves
    // only this helper; the calling test goes on with its next case.
    ASSERT_EQ(got.size(), expected.size()) << where;
    size_t nonFinite = 0, differing = 0;
    for (size_t i = 0; i < got.size(); ++i)
    {
        // Counting first gives one message per render instead of one per sample. A NaN present in
        // both renders still fails, and counts as differing too, since NaN never equals itself.
        nonFinite += std::isfinite(got[i]) ? 0 : 1;
        differing += got[i] == expected[i] ? 0 : 1;
    }
    EXPECT_EQ(nonFinite, 0u) << where;
    EXPECT_EQ(differing, 0u) << where;
}
} // namespace

TEST(HostileSamples, TheMicModelHearsSilenceForNonFiniteSamples)
{
    const MicModelSettings settings = makeMicModelSettings(1, 0.0, 0.2);
    // Takes below 4096 samples skip the model, so 1 and 4095 check the short route and 4096 the
    // first length that is processed.
    for (const size_t length : {size_t(1), size_t(4095), size_t(4096), size_t(20000)})
        for (const Damage& d : damages)
        {
            const std::vector<float> x = voice(length);
            const std::string where = std::string(d.label) + ", " + std::to_string(length) + " samples";
            expectSameFiniteSamples(applyMicModel(damaged(x, d.value), settings),
                                    applyMicModel(damaged(x, d.silencedAs), settings), where);
        }
}

TEST(HostileSamples, TheFinishChainHearsSilenceForNonFiniteSamples)
{
    // Returns true whatever progress it is given, so both renders of a pair get the same answers.
    const ProgressCallback keepGoing = [](float) { return true; };
    for (const size_t length : {size_t(1), size_t(8191), size_t(8192), size_t(30000)})
        for (const Damage& d : damages)
            for (const bool saturate : {false, true})
            {
                const std::vector<float> x = voice(length);
                const std::string where = std::string(d.label) + ", " + std::to_string(length) + " samples";
                expectSameFiniteSamples(renderFinishChain(damaged(x, d.value), keepGoing, saturate),
                                        renderFinishChain(damaged(x, d.silencedAs), keepGoing, saturate), where);
            }
}

TEST(HostileSamples, TheTakeRendersHearSilenceForNonFiniteSamples)
{
    // The direct sound and a short decaying tail, like a voicing kernel.
    std::vector<float> kernel(512);
    // Tap 0 is exactly 1.0 because the sine is zero there; the tail's envelope falls from 0.05 to
    // about 0.018 at tap 60.
    for (size_t i = 0; i < kernel.size(); ++i)
        kernel[i] = float((i == 0 ? 1.0 : 0.0) + 0.05 * std::exp(-double(i) / 60.0) * std::sin(0.7 * double(i)));
    const MicModelSettings settings = makeMicModelSettings(0, 0.0, 0.2);
    ProgressCallback keepGoing = [](float) { return true; };
    for (const size_t length : {size_t(1), size_t(4096), size_t(24000)})
        for (const Damage& d : damages)
        {
            const std::vector<float> x = voice(length);
            const std::string where = std::string(d.label) + ", " + std::to_string(length) + " samples";
            // The length is converted from 48 kHz to 44.1 kHz, multiplying before dividing since
            // 441 / 480 alone is 0 in integers: 24000 gives 22050, 4096 gives 3763 and 1 gives 0.
            const TakeRenders got =
                renderTakeRenders(damaged(x, d.value), kernel, 44100.0, length * 441 / 480, keepGoing, &settings, 0.0);
            const TakeRenders expected = renderTakeRenders(damaged(x, d.silencedAs), kernel, 44100.0,
                                                           length * 441 / 480, keepGoing, &settings, 0.0);
            expectSameFiniteSamples(got.restored, expected.restored, where + ", restored");
            expectSameFiniteSamples(got.voiced, expected.voiced, where + ", voiced");
            expectSameFiniteSamples(got.finished, expected.finished, where + ", finished");
            expectSameFiniteSamples(got.voicedFinished, expected.voicedFinished, where + ", voiced and finished");
        }
}
