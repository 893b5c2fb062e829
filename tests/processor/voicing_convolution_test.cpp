// The real-time voicing is the installed kernel's convolution with the input, whatever block
// size the host declares and whatever it then sends.

#include "callback_test_helpers.h"

#include "processor/voicing_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
// The block size announced to the processor and the one it is then given, which may be smaller.
struct BlockCase
{
    int declared;
    int sent;
};

class VoicingConvolution : public ::testing::TestWithParam<BlockCase>
{
};

// Each output sample is compared with a plain sum over the kernel at the same index as the input,
// so any added delay fails too.
TEST_P(VoicingConvolution, MatchesTheDirectFirOfTheInstalledKernel)
{
    const BlockCase c = GetParam();
    TransparentProcessor t(c.declared);
    auto& p = t.processor;
    setPlainValue(p, "mic", 1.0f);
    t.head.isPlaying = false;

    // Full-scale noise, a different stream per channel, kept whole for the reference.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> fullScale(-1.0f, 1.0f);
    std::vector<float> input[2];
    juce::AudioBuffer<float> buffer(2, c.sent);
    // Keeps each sample in input before processing, because the buffer is overwritten with the
    // output.
    const auto runBlock = [&]
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c.sent; ++i)
            {
                const float x = fullScale(random);
                input[ch].push_back(x);
                buffer.setSample(ch, i, x);
            }
        t.process(buffer);
    };

    // The kernel isn't in place at once, so blocks keep running, with a 1 ms pause after each,
    // until its size shows 4096 or 2000 attempts are used up.
    for (int attempt = 0; attempt < 2000 && p.voicingConvolution.getCurrentIRSize() != 4096; ++attempt)
    {
        runBlock();
        juce::Thread::sleep(1);
    }
    ASSERT_EQ(p.voicingConvolution.getCurrentIRSize(), 4096);
    // Past the engine's cross-fade and a whole kernel length of history.
    while (input[0].size() < 40000)
        runBlock();

    const std::vector<float> kernel = loadVoicingKernel(voicingKernelForRate(48000.0));
    ASSERT_EQ(kernel.size(), 4096u);
    double worst = 0.0;
    // Covers about 8192 samples whatever the block size: 256 blocks of 32, 27 of 300, or a single
    // one of 8192.
    for (int block = 0; block < std::max(1, 8192 / c.sent); ++block)
    {
        runBlock();
        const size_t first = input[0].size() - (size_t)c.sent;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c.sent; ++i)
            {
                const size_t at = first + (size_t)i;
                double expected = 0.0;
                // At least 40000 samples precede this block and k stays below 4096, so the
                // unsigned at - k can't wrap around.
                for (size_t k = 0; k < kernel.size(); ++k)
                    expected += (double)kernel[k] * (double)input[ch][at - k];
                const double y = buffer.getSample(ch, i);
                ASSERT_TRUE(std::isfinite(y)) << ch << " " << at;
                ASSERT_NEAR(y, expected, 1e-6) << "channel " << ch << " sample " << at;
                worst = std::max(worst, std::abs(y - expected));
            }
    }
    RecordProperty("worst", std::to_string(worst));
}

// The pairs include sent blocks equal to the declared size, even fractions of it, and sizes that
// don't divide it, such as 300 in 2048 and 1000 in 8192.
INSTANTIATE_TEST_SUITE_P(DeclaredAndSentBlocks, VoicingConvolution,
                         ::testing::Values(BlockCase{64, 32}, BlockCase{64, 64}, BlockCase{512, 64},
                                           BlockCase{512, 512}, BlockCase{2048, 300},
                                           BlockCase{8192, 64}, BlockCase{8192, 1000},
                                           BlockCase{8192, 8192}),
                         [](const auto& info)
                         {
                             // Gives names such as declared64sent32; GoogleTest accepts no spaces
                             // or punctuation here.
                             return "declared" + std::to_string(info.param.declared) + "sent" +
                                    std::to_string(info.param.sent);
                         });
} // namespace
