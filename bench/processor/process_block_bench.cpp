// Cost of MirelaneProcessor::processBlock for stereo at 48 kHz, voicing on and iron at 0.5,
// at three block sizes, with and without a playing take. Prints microseconds per block and the
// share of the block's real-time deadline (the block's own duration) on one core.
#include "processor/mirelane_processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr juce::int64 takeLength = 30 * 48000;

class PlayingTimeline : public juce::AudioPlayHead
{
  public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples(position);
        info.setIsPlaying(true);
        return info;
    }
    juce::int64 position = 0;
};

enum class Scene
{
    input,
    takeWithRenders,
    takeWithoutRenders
};

const char* sceneName(Scene scene)
{
    switch (scene)
    {
    case Scene::input:
        return "no take (input voiced)";
    case Scene::takeWithRenders:
        return "take with renders";
    case Scene::takeWithoutRenders:
        return "take without renders (voiced live)";
    }
    return "";
}

void setPlain(MirelaneProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

std::unique_ptr<Take> makeTake(bool withRenders)
{
    auto take = std::make_unique<Take>();
    take->restored.resize((size_t)takeLength);
    for (size_t i = 0; i < take->restored.size(); ++i)
        take->restored[i] = 0.3f * (float)std::sin(0.01 * (double)i);
    if (withRenders)
    {
        take->voiced = take->restored;
        take->finished = take->restored;
        take->voicedFinished = take->restored;
    }
    return take;
}

// Microseconds per block: the best of nine timed runs of about 2 s of audio each, as the least
// disturbed by other work on the machine.
double measure(Scene scene, int blockSize, int declaredMaximum)
{
    MirelaneProcessor processor;
    PlayingTimeline timeline;
    processor.setPlayHead(&timeline);
    setPlain(processor, "mic", 1.0f);
    setPlain(processor, "iron", 0.5f);
    processor.prepareToPlay(sampleRate, declaredMaximum);
    if (scene != Scene::input)
    {
        processor.publishTake(makeTake(scene == Scene::takeWithRenders));
        processor.takeState.store(TakeState::ready);
    }

    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    const auto fill = [&](juce::int64 offset)
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            float* data = buffer.getWritePointer(ch);
            for (int i = 0; i < blockSize; ++i)
                data[i] = 0.2f * (float)std::sin(0.003 * (double)(offset + i) + ch);
        }
    };
    const auto runBlock = [&]
    {
        fill(timeline.position);
        processor.processBlock(buffer, midi);
        timeline.position = (timeline.position + blockSize) % takeLength;
    };

    // The convolution installs its kernel on the first blocks after it has loaded.
    for (int attempt = 0; attempt < 2000 && processor.voicingConvolution.getCurrentIRSize() != 4096;
         ++attempt)
    {
        runBlock();
        juce::Thread::sleep(1);
    }
    for (int i = 0; i < (int)(sampleRate / blockSize); ++i)
        runBlock();

    const int blocks = std::max(1, (int)(2.0 * sampleRate / blockSize));
    double best = 1e300;
    for (int run = 0; run < 9; ++run)
    {
        double elapsed = 0.0;
        for (int b = 0; b < blocks; ++b)
        {
            fill(timeline.position);
            const auto start = std::chrono::steady_clock::now();
            processor.processBlock(buffer, midi);
            elapsed +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            timeline.position = (timeline.position + blockSize) % takeLength;
        }
        best = std::min(best, elapsed / blocks);
    }
    return best;
}
} // namespace

// The iron stage alone, stereo blocks of 512 at "iron" 0.5, in microseconds per block.
double measureIronStage()
{
    MirelaneProcessor processor;
    setPlain(processor, "iron", 0.5f);
    processor.prepareToPlay(sampleRate, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::int64 offset = 0;
    double best = 1e300;
    for (int run = 0; run < 9; ++run)
    {
        double elapsed = 0.0;
        for (int b = 0; b < 200; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample(ch, i, 0.4f * (float)std::sin(0.003 * (double)(offset + i) + ch));
            offset += 512;
            const auto start = std::chrono::steady_clock::now();
            processor.processIronStage(buffer);
            elapsed +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
        best = std::min(best, elapsed / 200);
    }
    return best;
}

// With arguments "input|renders|live DECLARED BLOCK" only that cell runs, with "iron" only the
// iron stage (for profilers).
int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    std::printf("processBlock, stereo 48 kHz, voicing on, iron 0.5\n");
    std::printf("%-36s %8s %6s %12s %12s\n", "scene", "declared", "block", "us/block", "% deadline");
    const auto row = [](Scene scene, int declared, int blockSize)
    {
        const double microseconds = measure(scene, blockSize, declared);
        const double deadline = 1e6 * blockSize / sampleRate;
        std::printf("%-36s %8d %6d %12.2f %11.3f%%\n", sceneName(scene), declared, blockSize, microseconds,
                    100.0 * microseconds / deadline);
        std::fflush(stdout);
    };
    if (argc == 2 && juce::String(argv[1]) == "iron")
    {
        std::printf("iron stage alone, block 512: %.2f us\n", measureIronStage());
        return 0;
    }
    if (argc == 4)
    {
        const juce::String name(argv[1]);
        const Scene scene = name == "renders" ? Scene::takeWithRenders
                            : name == "live"  ? Scene::takeWithoutRenders
                                              : Scene::input;
        row(scene, std::atoi(argv[2]), std::atoi(argv[3]));
        return 0;
    }
    // The voicing's cost must follow the blocks sent, not the maximum the host declared.
    for (const int declared : {64, 512, 2048, 8192})
        for (const int blockSize : {32, 64, 512, 2048})
            if (blockSize <= declared)
                row(Scene::input, declared, blockSize);
    for (const Scene scene : {Scene::takeWithRenders, Scene::takeWithoutRenders})
        for (const int blockSize : {64, 512, 2048})
            row(scene, blockSize, blockSize);
    std::printf("targets: at most 1%% of one core for blocks of 64 samples and more, at most 0.5%% at 512\n");
    return 0;
}
