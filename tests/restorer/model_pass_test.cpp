#include "dsp/parallel_for.h"
#include "restorer/model_pass.h"
#include "restorer/vocal_restorer.h"

#include "test_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>

namespace
{
const std::string modelsDir = MIRELANE_TEST_MODELS_DIR;
constexpr double pi = 3.14159265358979323846;

// The chunk after the pass's 60 Hz high-pass and clipping, computed independently.
std::vector<double> highPassedClipped(const std::vector<float>& x)
{
    const double w0 = 2.0 * pi * 60.0 / 48000.0;
    const double alpha = std::sin(w0) / 1.414;
    const double a0 = 1.0 + alpha;
    const double b[3] = {(1.0 + std::cos(w0)) / 2.0 / a0, -(1.0 + std::cos(w0)) / a0,
                         (1.0 + std::cos(w0)) / 2.0 / a0};
    const double a[2] = {-2.0 * std::cos(w0) / a0, (1.0 - alpha) / a0};
    std::vector<double> y(x.size());
    double xs[2] = {0.0, 0.0}, ys[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double v = b[0] * x[i] + b[1] * xs[0] + b[2] * xs[1] - a[0] * ys[0] - a[1] * ys[1];
        xs[1] = xs[0];
        xs[0] = x[i];
        ys[1] = ys[0];
        ys[0] = v;
        y[i] = std::clamp(v, -1.0, 1.0);
    }
    return y;
}

// A voice-like test chunk: DC offset, a loud low tone that clips after the filter, and noise.
std::vector<float> testChunk(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        x[i] = static_cast<float>(0.3 + 1.3 * std::sin(2.0 * pi * 180.0 * t) +
                                  0.2 * std::sin(2.0 * pi * 2300.0 * t) + noise(rng));
    }
    return x;
}

std::unique_ptr<VocalRestorer> makeRestorer(const std::string& model, bool blend)
{
    auto restorer = std::make_unique<VocalRestorer>(modelsDir + "/" + model, 2);
    restorer->blendEnabled = blend;
    return restorer;
}

std::string refusal(const VocalRestorer& restorer, const std::vector<float>& chunk)
{
    try
    {
        restorer.restoreChunk(chunk);
    }
    catch (const OnnxRuntimeError& e)
    {
        return e.what();
    }
    return {};
}
} // namespace

TEST(ModelPass, LinearModelsWithoutBlendGiveTheCleanedChunk)
{
    const struct
    {
        const char* model;
        double gain;
    } models[] = {{"identity.onnx", 1.0}, {"scale.onnx", 0.5}};
    // Lengths below one hop exercise the reflect-then-clamp extension.
    const std::size_t lengths[] = {1, 2, 100, 2047, 2048, 2049, 4095, 4097, 48000};
    for (const auto& m : models)
    {
        const auto restorer = makeRestorer(m.model, false);
        for (const std::size_t n : lengths)
        {
            const std::vector<float> chunk = testChunk(n, static_cast<unsigned>(n));
            const std::vector<double> expected = highPassedClipped(chunk);
            const std::vector<float> result = restorer->restoreChunk(chunk);
            ASSERT_EQ(result.size(), n);
            double peak = 0.0;
            for (const double v : expected)
                peak = std::max(peak, std::abs(v));
            // When n % 2048 is close to 2047 the last samples are reached only by the far edge
            // of the last frame's window: dividing by its tiny weight magnifies the float
            // rounding of the spectra (and the very last one falls below the 1e-11 floor).
            const std::size_t exact = n % 2048 >= 1792 ? n - 256 : n;
            double worst = 0.0;
            for (std::size_t i = 0; i < exact; ++i)
                worst = test_signals::worseOf(worst, std::abs(result[i] - m.gain * expected[i]));
            EXPECT_LT(worst, 2e-6 * std::max(peak, 1e-3)) << m.model << " n=" << n;
        }
    }
}

TEST(ModelPass, EmptyAndSilentChunksNeverRunTheModel)
{
    // Running this model would fail, so zeros prove that no run took place.
    const auto restorer = makeRestorer("wrong_output.onnx", true);
    EXPECT_TRUE(restorer->restoreChunk({}).empty());
    const std::vector<float> silent = restorer->restoreChunk(std::vector<float>(5000, 0.0f));
    EXPECT_EQ(silent, std::vector<float>(5000, 0.0f));
    EXPECT_FALSE(refusal(*restorer, std::vector<float>(5000, 0.25f)).empty());
}

TEST(ModelPass, DcOnlyChunkIsNotSilent)
{
    // A constant decays through the high-pass but is not all zero: the model runs.
    const auto restorer = makeRestorer("identity.onnx", false);
    const std::vector<float> chunk(3000, 0.5f);
    const std::vector<double> expected = highPassedClipped(chunk);
    const std::vector<float> result = restorer->restoreChunk(chunk);
    ASSERT_EQ(result.size(), chunk.size());
    EXPECT_NEAR(result[0], expected[0], 1e-6);
    EXPECT_NEAR(result[2999], expected[2999], 1e-6);
}

TEST(ModelPass, FrameCountFollowsTheChunkLength)
{
    // The short model's refusal names the value count the pass needed: frames * 2049 * 2.
    const auto restorer = makeRestorer("short_output.onnx", true);
    const struct
    {
        std::size_t samples;
        std::size_t frames;
    } cases[] = {{2047, 1}, {2048, 2}, {4095, 2}, {960000, 469}};
    for (const auto& c : cases)
    {
        const std::string message = refusal(*restorer, testChunk(c.samples, 3));
        EXPECT_NE(message.find(std::to_string(c.frames * 1024 * 2) + " values, " +
                               std::to_string(c.frames * 4098) + " expected"),
                  std::string::npos)
            << c.samples << ": " << message;
    }
}

TEST(ModelPass, RuntimeRefusalsOfTheRunCarryItsMessage)
{
    // Names that break the contract are refused by the runtime's run, in its own words.
    const struct
    {
        const char* model;
        const char* named;
    } cases[] = {{"wrong_input.onnx", "stft"}, {"wrong_output.onnx", "out"}};
    for (const auto& c : cases)
    {
        const auto restorer = makeRestorer(c.model, false);
        const std::string message = refusal(*restorer, testChunk(4000, 5));
        EXPECT_NE(message.find(c.named), std::string::npos) << c.model << ": " << message;
        // The restorer stays usable: the refusal repeats, silence still gives zeros.
        EXPECT_EQ(refusal(*restorer, testChunk(4000, 5)), message);
        EXPECT_EQ(restorer->restoreChunk(std::vector<float>(10, 0.0f)), std::vector<float>(10, 0.0f));
    }
}

TEST(ModelPass, BlendWithIdenticalSpectraKeepsTheDryChunk)
{
    const auto plain = makeRestorer("identity.onnx", false);
    const auto blended = makeRestorer("identity.onnx", true);
    const std::vector<float> chunk = testChunk(30000, 11);
    const std::vector<float> a = plain->restoreChunk(chunk);
    const std::vector<float> b = blended->restoreChunk(chunk);
    ASSERT_EQ(a.size(), b.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = test_signals::worseOf(worst, static_cast<double>(std::abs(a[i] - b[i])));
    EXPECT_LT(worst, 2e-4); // the 1e-7 magnitude term, summed over the bins
}

TEST(BlendWithDry, LengthAndUnreadWetTail)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    for (const std::size_t n : {1u, 255u, 256u, 1000u, 4097u})
    {
        std::vector<double> dry(n);
        for (double& v : dry)
            v = u(rng);
        std::vector<double> wet = dry;
        const std::vector<double> same = blendWithDry(dry, wet, 0.85);
        wet.resize(n + 3000, 0.9);
        const std::vector<double> longer = blendWithDry(dry, wet, 0.85);
        ASSERT_EQ(same.size(), n);
        EXPECT_EQ(longer, same) << n;
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_NEAR(same[i], dry[i], 2e-4) << n << " @" << i;
    }
}

TEST(BlendStft, FramesAreCentredAndDividedByTheWindowSum)
{
    std::vector<double> window(1024);
    double sum = 0.0;
    for (int m = 0; m < 1024; ++m)
        sum += window[static_cast<std::size_t>(m)] = std::sqrt(0.5 - 0.5 * std::cos(2.0 * pi * m / 1024.0));
    // An impulse at sample 300 sits in frame 1 at offset 300 - 256 + 512 = 556; samples past
    // the given length are not read.
    std::vector<double> signal(2000, 0.0);
    signal[300] = 1.0;
    signal[1500] = 7.0;
    const auto spectrum = blendStft(signal, 1000, window, sum, 5);
    ASSERT_EQ(spectrum.size(), 5u * 513u);
    for (int k : {0, 1, 100, 512})
    {
        const std::complex<double> expected = std::polar(window[556] / sum, -2.0 * pi * k * 556.0 / 1024.0);
        EXPECT_NEAR(std::abs(spectrum[513 + k] - expected), 0.0, 1e-12) << k;
        EXPECT_NEAR(std::abs(spectrum[4 * 513 + k]), 0.0, 1e-15) << k;
    }
    // Frame 0 holds samples -512 .. 511: offset 812 for sample 300.
    EXPECT_NEAR(std::abs(spectrum[0] - window[812] / sum), 0.0, 1e-12);
}

namespace
{
// A tone on bin 64 of the blend's 1024-point frames (period 16 samples).
double tone(std::size_t i, double amplitude, double phase)
{
    return amplitude * std::cos(2.0 * pi * 64.0 * static_cast<double>(i) / 1024.0 + phase);
}
} // namespace

TEST(BlendWithDry, ConfidenceChoosesDryOrWetPhase)
{
    // Dry holds the tone only after a silent first quarter, so its floor is far below it.
    // Case "confident": wet is the tone twice as loud and shifted, with the same silence;
    // both are far above their floors, so the dry phase wins.
    // Case "wet at its floor": wet holds the shifted tone all the way through, so it never
    // rises above its own floor and its phase is kept.
    // Cases "... 9 dB above its floor": one take holds its tone 9 dB down in the first
    // quarter instead of silence, so it stands only 9 dB above its floor afterwards: less than
    // the 12 dB where confidence starts, so the wet phase is kept.
    const std::size_t n = 48000, onset = 12000;
    const double shift = 1.1, amount = 0.85;
    const double down9 = std::pow(10.0, -9.0 / 20.0);
    std::vector<double> dry(n, 0.0), dry9(n), wetConfident(n, 0.0), wetFlat(n), wet9(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const bool on = i >= onset;
        dry[i] = on ? tone(i, 0.5, 0.0) : 0.0;
        dry9[i] = tone(i, on ? 0.5 : 0.5 * down9, 0.0);
        wetConfident[i] = on ? tone(i, 1.0, shift) : 0.0;
        wetFlat[i] = tone(i, 1.0, shift);
        wet9[i] = tone(i, on ? 1.0 : down9, shift);
    }
    const double gain = std::pow(2.0, amount); // |D|^0.15 |W|^0.85 with |W| = 2 |D|
    const struct
    {
        const char* name;
        const std::vector<double>& dry;
        const std::vector<double>& wet;
        double phase;
    } cases[] = {{"confident", dry, wetConfident, 0.0},
                 {"wet at its floor", dry, wetFlat, shift},
                 {"wet 9 dB above its floor", dry, wet9, shift},
                 {"dry 9 dB above its floor", dry9, wetConfident, shift}};
    for (const auto& c : cases)
    {
        const std::vector<double> out = blendWithDry(c.dry, c.wet, amount);
        ASSERT_EQ(out.size(), n);
        double worst = 0.0;
        for (std::size_t i = onset + 2048; i < n - 2048; ++i)
            worst = test_signals::worseOf(worst, std::abs(out[i] - tone(i, 0.5 * gain, c.phase)));
        EXPECT_LT(worst, 2e-3) << c.name;
    }
}

TEST(ModelPass, ConvolutionalStandInFollowsTheContract)
{
    // The U-Net stand-in keeps the shape for any frame count and changes the sound a little.
    const auto unet = makeRestorer("unet.onnx", true);
    const auto identity = makeRestorer("identity.onnx", true);
    for (const std::size_t n : {3000u, 50000u})
    {
        const std::vector<float> chunk = testChunk(n, 21);
        const std::vector<float> restored = unet->restoreChunk(chunk);
        const std::vector<float> reference = identity->restoreChunk(chunk);
        ASSERT_EQ(restored.size(), n);
        double difference = 0.0;
        for (std::size_t i = 0; i < n; ++i)
        {
            ASSERT_TRUE(std::isfinite(restored[i])) << i;
            ASSERT_LE(std::abs(restored[i]), 4.0f) << i;
            difference =
                test_signals::worseOf(difference, static_cast<double>(std::abs(restored[i] - reference[i])));
        }
        EXPECT_GT(difference, 1e-3) << n;
    }
}

TEST(ModelPass, ReflectionsBeyondBothEndsReachAModelThatReversesFrames)
{
    // The conjugate model turns every 4096-point frame around in time (sample m takes sample
    // 4096 - m of the frame), so output samples near either end of the chunk are made of the
    // samples that the pass reflected beyond it. The expected result is built here from the
    // cleaned chunk: reflected once about the first and the last sample, then clamped.
    const auto restorer = makeRestorer("conjugate.onnx", false);
    std::vector<double> window(4096);
    for (int m = 0; m < 4096; ++m)
        window[static_cast<std::size_t>(m)] = 0.5 - 0.5 * std::cos(2.0 * pi * m / 4096.0);
    for (const std::size_t n : {1500u, 9000u, 5096u})
    {
        const std::vector<float> chunk = testChunk(n, static_cast<unsigned>(n) + 1);
        const std::vector<double> cleaned = highPassedClipped(chunk);
        double peak = 0.0;
        for (const double v : cleaned)
            peak = std::max(peak, std::abs(v));
        const long long length = static_cast<long long>(n);
        auto extended = [&](long long i)
        {
            long long j = i - 2048;
            if (j < 0)
                j = -j;
            if (j >= length)
                j = 2 * length - 2 - j;
            j = std::clamp(j, 0LL, length - 1);
            return cleaned[static_cast<std::size_t>(j)] / peak;
        };
        const std::size_t frames = n / 2048 + 1;
        std::vector<double> ola((frames + 1) * 2048, 0.0), norm((frames + 1) * 2048, 0.0);
        for (std::size_t t = 0; t < frames; ++t)
            for (std::size_t m = 0; m < 4096; ++m)
            {
                const std::size_t reversed = (4096 - m) % 4096;
                const double sample =
                    window[reversed] * extended(static_cast<long long>(t * 2048 + reversed));
                ola[t * 2048 + m] += sample * window[m];
                norm[t * 2048 + m] += window[m] * window[m];
            }
        const std::vector<float> result = restorer->restoreChunk(chunk);
        ASSERT_EQ(result.size(), n);
        double worst = 0.0;
        for (std::size_t i = 0; i < n; ++i)
        {
            const double expected = peak * ola[i + 2048] / std::max(1e-11, norm[i + 2048]);
            worst = test_signals::worseOf(worst, std::abs(result[i] - expected));
        }
        EXPECT_LT(worst, 2e-6 * peak) << n;
    }
}

TEST(ModelPass, ResultDoesNotDependOnTheOfflinePoolsSize)
{
    // The framing, the resynthesis and the blend share their frames out on the pool; the
    // overlap-adds run in frame order, so any thread count gives the same samples.
    const auto restorer = makeRestorer("unet.onnx", true);
    const std::vector<float> chunk = testChunk(200000, 31);
    const int saved = offlineThreadCount();
    setOfflineThreadCount(1);
    const std::vector<float> alone = restorer->restoreChunk(chunk);
    setOfflineThreadCount(6);
    const std::vector<float> shared = restorer->restoreChunk(chunk);
    setOfflineThreadCount(saved);
    ASSERT_EQ(alone.size(), chunk.size());
    EXPECT_EQ(shared, alone);
}
