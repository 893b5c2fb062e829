/*
 * Examines what prepareToPlay leaves behind: the values derived from the sample rate, the state it
 * clears and the state it must preserve. Most tests plant values in the processor's members,
 * prepare it, sometimes a second time at another rate, and read the members back. The voicing
 * kernel is installed asynchronously, so tests that depend on it first pump silence through the
 * convolution until the expected length appears. Ramp lengths are measured by stepping a copy of a
 * smoother.
 */
#include "processor/mirelane_processor.h"
#include "processor/voicing_kernels.h"
#include "processor_test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
// Takes the smoother by value, so counting does not advance the processor's own, which callers go
// on to inspect. Adding 1 guarantees a target different from the current one; an unchanged target
// would start no ramp and count 0 steps. The limit keeps a ramp that never ends from hanging the
// test.
template <typename Smoother> int stepsOfRamp(Smoother smoother)
{
    smoother.setTargetValue(smoother.getTargetValue() + 1);
    int steps = 0;
    while (smoother.isSmoothing() && steps < 1000000)
    {
        smoother.getNextValue();
        ++steps;
    }
    return steps;
}

// Feeds silence through the processor's convolution until its loader has installed a kernel of
// the given length; false if that never happens.
bool waitForInstalledKernel(MirelaneProcessor& processor, int expectedSize)
{
    // The convolution is prepared for sub-blocks of voicingStep samples, not the host's maximum.
    juce::AudioBuffer<float> buffer(processor.getTotalNumOutputChannels(), processor.voicingStep);
    // Up to 2000 tries with 2 ms of sleep between them, so at least 4 seconds pass before giving
    // up.
    for (int attempt = 0; attempt < 2000; ++attempt)
    {
        // Processing is in place, so the last output has to be wiped to feed silence again.
        buffer.clear();
        juce::dsp::AudioBlock<float> block(buffer);
        processor.voicingConvolution.process(juce::dsp::ProcessContextReplacing<float>(block));
        if (processor.voicingConvolution.getCurrentIRSize() == expectedSize)
            return true;
        juce::Thread::sleep(2);
    }
    return false;
}

// One host rate with the results expected from it. Ramps last 30 ms, a peak covers 1/45 s rounded
// down, and the capture buffer holds 180 s: at 48000 that is 1440 steps, 1066 samples and 8640000
// samples.
struct RateCase
{
    double rate;
    const char* kernelFile;
    int installedKernelSize; // after the convolution's resampling to the host rate
    int rampSteps;
    int samplesPerPeak;
    size_t captureSamples;
};

// googletest finds this through argument-dependent lookup and uses it to print the parameter in
// its messages.
void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.rate << "Hz";
}

class PrepareToPlayAtRate : public ::testing::TestWithParam<RateCase>
{
};

TEST_P(PrepareToPlayAtRate, SetsKernelRampsPeakIntervalAndCaptureBuffer)
{
    const RateCase c = GetParam();
    MirelaneProcessor processor;
    setPlainValue(processor, "finish", 0.25f);
    // Stale values planted so that the zeros expected below prove a reset and not just a fresh
    // object.
    processor.peakCounter = 17;
    processor.runningPeak = 0.9f;

    processor.prepareToPlay(c.rate, 512);

    EXPECT_EQ(processor.currentSampleRate, c.rate);
    EXPECT_STREQ(voicingKernelForRate(c.rate).fileName, c.kernelFile);
    // Installation finishes some time after prepareToPlay has returned, so the size has to be
    // waited for.
    EXPECT_TRUE(waitForInstalledKernel(processor, c.installedKernelSize))
        << "installed size " << processor.voicingConvolution.getCurrentIRSize();

    EXPECT_EQ(stepsOfRamp(processor.finishSmoothed), c.rampSteps);
    EXPECT_EQ(stepsOfRamp(processor.ironSmoothed), c.rampSteps);
    // finish stands at its parameter's value at once, with no ramp from an earlier one.
    EXPECT_FALSE(processor.finishSmoothed.isSmoothing());
    EXPECT_FLOAT_EQ(processor.finishSmoothed.getCurrentValue(), 0.25f);
    // Compared as a double: the parameter's 0.15f widens to about 0.150000006, which is outside
    // this check's tolerance, so the smoother's start is not simply the widened parameter.
    EXPECT_DOUBLE_EQ(processor.ironSmoothed.getCurrentValue(), 0.15);

    EXPECT_EQ(processor.samplesPerPeak, c.samplesPerPeak);
    EXPECT_EQ(processor.peakCounter, 0);
    EXPECT_EQ(processor.runningPeak, 0.0f);

    EXPECT_EQ(processor.captureBuffer.size(), c.captureSamples);
    EXPECT_DOUBLE_EQ(processor.dcBlockerCoefficient,
                     1.0 - 2.0 * juce::MathConstants<double>::pi * 5.0 / c.rate);
}

// The three in-between rates take the kernel above them although the one below is nearer: 46000 is
// 1900 from 44100 but 2000 from 48000. The kernel is then resampled to the host rate, so 4096 taps
// at 48000 become 4096 * 46000 / 48000, or 3925. Test names may not contain a decimal point, hence
// the cast to int.
INSTANTIATE_TEST_SUITE_P(HostRates, PrepareToPlayAtRate,
                         ::testing::Values(RateCase{44100.0, "u87_fir_44100.f32", 4096, 1323, 980, 7938000},
                                           RateCase{46000.0, "u87_fir_48000.f32", 3925, 1380, 1022, 8280000},
                                           RateCase{48000.0, "u87_fir_48000.f32", 4096, 1440, 1066, 8640000},
                                           RateCase{68000.0, "u87_fir_88200.f32", 6316, 2040, 1511, 12240000},
                                           RateCase{92000.0, "u87_fir_96000.f32", 7851, 2760, 2044,
                                                    16560000}),
                         [](const ::testing::TestParamInfo<RateCase>& p)
                         { return std::to_string((int)p.param.rate); });

TEST(PrepareToPlay, AtANominalRateTheKernelIsInstalledUnscaled)
{
    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        MirelaneProcessor processor;
        processor.prepareToPlay(rate, 512);
        const VoicingKernel kernel = voicingKernelForRate(rate);
        // Fatal, as measuring before the kernel is in place would compare the wrong response.
        ASSERT_TRUE(waitForInstalledKernel(processor, kernel.taps));
        const int step = processor.voicingStep;
        juce::AudioBuffer<float> silence(2, step);
        for (int i = 0; i < 40; ++i) // past the cross-fade into the new kernel
        {
            silence.clear();
            juce::dsp::AudioBlock<float> block(silence);
            processor.voicingConvolution.process(juce::dsp::ProcessContextReplacing<float>(block));
        }

        const std::vector<float> taps = loadVoicingKernel(kernel);
        juce::AudioBuffer<float> buffer(2, step);
        double worst = 0.0;
        // Measures the impulse response: a single 1 enters the left channel at sample 0, and
        // output sample n should then equal tap n, with no delay. The inner loop reads a full step
        // of taps each time, so the tap count must be a multiple of voicingStep.
        for (int start = 0; start < kernel.taps; start += step)
        {
            buffer.clear();
            if (start == 0)
                buffer.setSample(0, 0, 1.0f);
            juce::dsp::AudioBlock<float> block(buffer);
            processor.voicingConvolution.process(juce::dsp::ProcessContextReplacing<float>(block));
            for (int i = 0; i < step; ++i)
            {
                worst = std::max(worst, (double)std::abs(buffer.getSample(0, i) - taps[(size_t)(start + i)]));
                // The right channel got no impulse, so anything but exact zero would mean the
                // channels leak into each other.
                EXPECT_EQ(buffer.getSample(1, i), 0.0f);
            }
        }
        // A gain applied while loading would show up here as a deviation proportional to the
        // largest tap.
        EXPECT_LT(worst, 1e-5);
    }
}

TEST(PrepareToPlay, RatesBelowNinetyHertzStillGiveOneSamplePerPeak)
{
    for (const double rate : {89.0, 44.0, 1.0})
    {
        SCOPED_TRACE(rate);
        MirelaneProcessor processor;
        processor.prepareToPlay(rate, 64);
        // 89 / 45 truncates to 1 by itself, but 44 / 45 and 1 / 45 truncate to 0 and have to be
        // raised to 1.
        EXPECT_EQ(processor.samplesPerPeak, 1);
        // The capture length has no such minimum: a rate of 1 gives just 180 samples.
        EXPECT_EQ(processor.captureBuffer.size(), (size_t)(rate * 180.0));
    }
}

TEST(PrepareToPlay, IronStageCoefficientsFollowTheRate)
{
    MirelaneProcessor processor;
    // Before any prepare the emphasis coefficients are those of a pass-through, 1, 0 and 0.
    EXPECT_DOUBLE_EQ(processor.dcBlockerCoefficient, 0.9993);
    EXPECT_EQ(processor.emphasisB0, 1.0);
    EXPECT_EQ(processor.emphasisB1, 0.0);
    EXPECT_EQ(processor.emphasisA1, 0.0);

    // Different fields in different channels, so a reset that missed a channel or a field would be
    // noticed.
    processor.ironChannelState[1].dcBlockerOut = 0.5;
    processor.ironChannelState[0].preEmphasisIn = -0.25;
    processor.prepareToPlay(48000.0, 256);
    // Read as (B0 + B1 z^-1) / (1 + A1 z^-1), these give a gain of 0.0516833 / 0.0258417 = 2 at DC
    // and of 1 at half the sample rate.
    EXPECT_NEAR(processor.emphasisB0, 1.012920836041679, 1e-15);
    EXPECT_NEAR(processor.emphasisB1, -0.9612374918749622, 1e-15);
    EXPECT_NEAR(processor.emphasisA1, -0.9741583279166415, 1e-15);
    EXPECT_NEAR(processor.dcBlockerCoefficient, 0.9993455015305022, 1e-15);
    for (const auto& state : processor.ironChannelState)
    {
        EXPECT_EQ(state.preEmphasisIn, 0.0);
        EXPECT_EQ(state.dcBlockerOut, 0.0);
    }
}

TEST(PrepareToPlay, IronSmootherKeepsItsTargetAndJumpsToIt)
{
    MirelaneProcessor processor;
    processor.prepareToPlay(48000.0, 256);
    // Both targets are moved away from their parameters to show the difference: the second prepare
    // lets iron jump to its own target, 0.8, while finish drops 0.9 and takes the parameter's 0.1.
    processor.ironSmoothed.setTargetValue(0.8);
    processor.finishSmoothed.setTargetValue(0.9f);
    setPlainValue(processor, "finish", 0.1f);
    processor.prepareToPlay(44100.0, 256);
    EXPECT_FALSE(processor.ironSmoothed.isSmoothing());
    EXPECT_DOUBLE_EQ(processor.ironSmoothed.getCurrentValue(), 0.8);
    EXPECT_FALSE(processor.finishSmoothed.isSmoothing());
    EXPECT_FLOAT_EQ(processor.finishSmoothed.getCurrentValue(), 0.1f);
    EXPECT_FLOAT_EQ(processor.finishSmoothed.getTargetValue(), 0.1f);
}

TEST(PrepareToPlay, CaptureBufferSurvivesARePrepareOnlyWhileCapturingOrCaptured)
{
    for (const int state :
         {TakeState::idle, TakeState::capturing, TakeState::captured, TakeState::ready, TakeState::failed})
    {
        SCOPED_TRACE(state);
        MirelaneProcessor processor;
        processor.stopThread(20000); // no restore of the planted capture
        processor.prepareToPlay(48000.0, 512);
        processor.captureBuffer[1000] = 0.5f;
        // The write index is one past the planted sample at 1000.
        processor.captureWriteIndex.store(1001);
        processor.takeState.store(state);

        // Twice the rate, so a reallocated buffer is told from a kept one by its size: 96000 * 180
        // = 17280000 against 8640000.
        processor.prepareToPlay(96000.0, 512);

        const bool kept = state == TakeState::capturing || state == TakeState::captured;
        EXPECT_EQ(processor.captureBuffer.size(), kept ? 8640000u : 17280000u);
        // In the other states the buffer is not merely resized but zeroed, so the planted sample
        // is gone.
        EXPECT_EQ(processor.captureBuffer[1000], kept ? 0.5f : 0.0f);
        EXPECT_EQ(processor.takeState.load(), state);
        if (kept)
        {
            EXPECT_EQ(processor.captureWriteIndex.load(), 1001);
        }
    }
}

TEST(PrepareToPlay, LeavesTheTakesTheStateAndTheFreeClockAlone)
{
    MirelaneProcessor processor;
    auto take = std::make_unique<Take>();
    take->restored.assign(100, 0.25f);
    // publishTake receives ownership; the returned pointer serves only to compare addresses after
    // the prepare.
    Take* published = processor.publishTake(std::move(take));
    processor.takeState.store(TakeState::ready);
    processor.freeRunningClock = 123456;
    processor.prepareToPlay(44100.0, 128);
    EXPECT_EQ(processor.currentTake.load(), published);
    EXPECT_EQ(processor.takeState.load(), TakeState::ready);
    EXPECT_EQ(processor.freeRunningClock, 123456);
}
} // namespace
