// The processor's threads acting at once, as they do in a host: the audio thread capturing and
// playing, the restore worker, the message thread importing, exporting and moving "distance",
// and a host thread saving and loading the state. Built under ThreadSanitizer this is the race
// check; in every build nothing may crash, hang or reach the output as a non-finite sample.
#include "callback_test_helpers.h"
#include "take_io_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

namespace
{
using namespace std::chrono_literals;

juce::File importableFile()
{
    return juce::File(MIRELANE_TEST_AUDIO_DIR).getChildFile("tone.wav");
}

struct Threads
{
    explicit Threads(MirelaneProcessor& p) : processor(p) {}

    // Runs every thread for `duration`; the calling thread is the message thread.
    void runFor(std::chrono::milliseconds duration)
    {
        std::thread audio([this] { audioThread(); });
        std::thread host([this] { hostStateThread(); });
        const auto end = std::chrono::steady_clock::now() + duration;
        std::mt19937 random(7);
        float peaks[64];
        while (std::chrono::steady_clock::now() < end)
        {
            switch (random() % 8)
            {
            case 0: imports += processor.importAudioFile(importableFile()) ? 1 : 0; break;
            case 1: exports += processor.exportTakeToWav().isNotEmpty() ? 1 : 0; break;
            case 2: setPlainValue(processor, "distance", float(2 + random() % 29)); break;
            case 3: setPlainValue(processor, "capture", random() % 2 == 0 ? 1.0f : 0.0f); break;
            case 4: processor.timerCallback(); break;
            case 5:
            {
                float overview[84];
                processor.computeTakeOverview(overview, 84);
                break;
            }
            case 6: setPlainValue(processor, "finish", float(random() % 1000) / 1000.0f); break;
            default: processor.popLevelPeaks(peaks); break;
            }
            std::this_thread::sleep_for(1ms);
        }
        stop.store(true);
        audio.join();
        host.join();
    }

    void audioThread()
    {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        juce::int64 clock = 0;
        std::mt19937 random(11);
        while (!stop.load())
        {
            if (random() % 50 == 0)
                head.isPlaying = !head.isPlaying;
            if (random() % 80 == 0)
                head.samplePosition = juce::int64(random() % 200000);
            const int n = 1 + int(random() % 512);
            buffer.setSize(2, n, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample(ch, i, testSignal(ch, clock + i));
            clock += n;
            processor.processBlock(buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    if (!std::isfinite(buffer.getSample(ch, i)))
                        nonFinite.fetch_add(1);
            if (head.isPlaying)
                head.samplePosition += n;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    void hostStateThread()
    {
        juce::MemoryBlock withTake;
        while (!stop.load())
        {
            juce::MemoryBlock saved;
            processor.getStateInformation(saved);
            if (withTake.isEmpty() && processor.currentTake.load() != nullptr)
                withTake = saved;
            const juce::MemoryBlock& load = withTake.isEmpty() ? saved : withTake;
            processor.setStateInformation(load.getData(), int(load.getSize()));
            ++stateLoads;
            std::this_thread::sleep_for(3ms);
        }
    }

    MirelaneProcessor& processor;
    ScriptedPlayHead head;
    std::atomic<bool> stop{false};
    std::atomic<long> nonFinite{0};
    int imports = 0;
    int exports = 0;
    std::atomic<int> stateLoads{0};
};
} // namespace

TEST(ThreadedProcessor, AudioWorkerMessageAndHostThreadsAtOnce)
{
    privateHome();
    for (int round = 0; round < 3; ++round)
    {
        auto processor = std::make_unique<MirelaneProcessor>();
        Threads threads(*processor);
        processor->setPlayHead(&threads.head);
        processor->prepareToPlay(44100.0, 512);
        // A take to save, load, play and export from the start.
        auto take = makeRampTake(44100, 0, round % 2 == 0, 44100.0);
        processor->publishTake(std::move(take));
        processor->takeState.store(TakeState::ready);

        threads.runFor(1500ms);

        EXPECT_EQ(threads.nonFinite.load(), 0) << "round " << round;
        EXPECT_GT(threads.stateLoads.load(), 0);
        const int state = processor->takeState.load();
        EXPECT_TRUE(state >= TakeState::idle && state <= TakeState::failed) << state;
        ASSERT_NE(processor->currentTake.load(), nullptr);
        EXPECT_FALSE(processor->currentTake.load()->restored.empty());

        // Gone in whatever state the threads left it: a restore may be running.
        processor->setPlayHead(nullptr);
        processor.reset();
    }
    exportFolder().deleteRecursively();
}

// A dropped file is handed to the worker and the processor goes at once, from the message
// thread, while the worker may be in the middle of it and a host thread just loaded a state.
TEST(ThreadedProcessor, DestroyedWhileARestoreIsPending)
{
    privateHome();
    for (int round = 0; round < 5; ++round)
    {
        auto processor = std::make_unique<MirelaneProcessor>();
        processor->prepareToPlay(48000.0, 256);
        juce::MemoryBlock state;
        processor->publishTake(makeRampTake(4800, 0, false));
        processor->getStateInformation(state);

        std::thread host([&] { processor->setStateInformation(state.getData(), int(state.getSize())); });
        processor->takeState.store(TakeState::idle);
        processor->importAudioFile(importableFile());
        host.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 30));
        processor.reset();
    }
}
