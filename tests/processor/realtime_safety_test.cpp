#include "allocation_guard.h"
#include "callback_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace
{
TEST(AllocationGuard, CountsOnlyTheArmedThread)
{
    void* (*volatile allocate)(std::size_t) = std::malloc;
    std::atomic<int> stage{0};
    long beforeOwnAllocations = -1, afterOwnAllocations = -1;

    std::thread armed(
        [&]
        {
            const ScopedAllocationCounter counter;
            stage.store(1);
            while (stage.load() != 2)
                std::this_thread::yield();
            beforeOwnAllocations = counter.count();
            void* raw = allocate(32);
            std::free(raw);
            auto* object = new std::vector<int>(100);
            delete object;
            afterOwnAllocations = counter.count();
        });

    while (stage.load() != 1)
        std::this_thread::yield();
    for (int i = 0; i < 100; ++i) // another thread's allocations do not count
        std::free(allocate(64));
    stage.store(2);
    armed.join();

    EXPECT_EQ(beforeOwnAllocations, 0);
    EXPECT_GE(afterOwnAllocations, 3);
}

// Runs blocks on a thread of its own, as a host's audio thread would, counting every allocation
// made inside processBlock.
class GuardedAudioThread
{
  public:
    explicit GuardedAudioThread(TransparentProcessor& target) : t(target) {}

    // `blocks` blocks of `n` samples; `beforeEachBlock` runs on the audio thread outside the count.
    void run(int blocks, int n, const std::function<void(int)>& beforeEachBlock = {})
    {
        std::thread audio(
            [&]
            {
                for (int block = 0; block < blocks; ++block)
                {
                    if (beforeEachBlock)
                        beforeEachBlock(block);
                    buffer.setSize(2, n, false, false, true);
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < n; ++i)
                            buffer.setSample(ch, i, testSignal(ch, sampleCount + i));
                    sampleCount += n;

                    const ScopedAllocationCounter counter;
                    t.processor.processBlock(buffer, t.midi);
                    allocations += counter.count();
                    if (t.head.isPlaying)
                        t.head.samplePosition += n;
                }
            });
        audio.join();
    }

    long allocations = 0;

  private:
    TransparentProcessor& t;
    juce::AudioBuffer<float> buffer{2, 4096};
    juce::int64 sampleCount = 0;
};

TEST(RealtimeSafety, ProcessBlockNeverAllocatesAcrossASession)
{
    TransparentProcessor t(4096);
    auto& p = t.processor;
    // The captures below are the audio thread's alone: no restore may take them on.
    p.stopThread(20000);
    GuardedAudioThread audio(t);

    // Voicing on: the convolution installs its kernel on the audio thread during these blocks.
    setPlainValue(p, "mic", 1.0f);
    setPlainValue(p, "iron", 0.5f);
    t.head.isPlaying = false;
    audio.run(200, 512,
              [&](int) { juce::Thread::sleep(p.voicingConvolution.getCurrentIRSize() == 4096 ? 0 : 2); });
    EXPECT_EQ(p.voicingConvolution.getCurrentIRSize(), 4096);

    // Capture start and parameter changes while capturing.
    setPlainValue(p, "capture", 1.0f);
    t.head.isPlaying = true;
    t.head.samplePosition = 48000;
    audio.run(30, 512);
    EXPECT_EQ(p.takeState.load(), TakeState::capturing);
    setPlainValue(p, "iron", 1.0f);
    setPlainValue(p, "out", -6.0f);
    setPlainValue(p, "finish", 0.9f);
    setPlainValue(p, "mic", 0.0f);
    audio.run(30, 1024);

    // Capture end at the transport stop, long enough to restore.
    t.head.isPlaying = false;
    audio.run(5, 512);
    EXPECT_EQ(p.takeState.load(), TakeState::captured);
    setPlainValue(p, "capture", 0.0f);
    audio.run(2, 512);
    EXPECT_FALSE(p.captureSpent.load());

    // A take with renders is published and plays across its start, with "mic" flipping.
    auto withRenders = makeRampTake(96000, 100000, true);
    p.publishTake(std::move(withRenders));
    p.takeState.store(TakeState::ready);
    t.head.isPlaying = true;
    t.head.samplePosition = 90000;
    bool heard = false;
    audio.run(60, 512,
              [&](int block)
              {
                  heard |= p.takeAudible.load();
                  if (block == 30)
                      p.micValue->store(p.micValue->load() > 0.5f ? 0.0f : 1.0f);
              });
    EXPECT_TRUE(heard);

    // A take without renders gets the real-time voicing; then "restored" goes off and on.
    setPlainValue(p, "mic", 1.0f);
    p.publishTake(makeRampTake(96000, 0, false));
    t.head.samplePosition = 1000;
    audio.run(20, 2048);
    EXPECT_TRUE(p.takeAudible.load());
    setPlainValue(p, "restored", 0.0f);
    audio.run(5, 512);
    setPlainValue(p, "restored", 1.0f);

    // The free clock: the take loops, and an armed capture starts and fills a small buffer.
    p.setPlayHead(nullptr);
    audio.run(20, 512);
    EXPECT_TRUE(p.takeAudible.load());
    p.captureBuffer.assign(30000, 0.0f);
    setPlainValue(p, "capture", 1.0f);
    audio.run(70, 512);
    EXPECT_EQ(p.takeState.load(), TakeState::captured);
    EXPECT_EQ(p.captureWriteIndex.load(), 30000);
    p.setPlayHead(&t.head);

    // Takes published and parameters moved while the audio thread runs.
    p.takeState.store(TakeState::ready);
    setPlainValue(p, "capture", 0.0f);
    std::vector<std::unique_ptr<Take>> pending;
    for (int i = 0; i < 20; ++i)
        pending.push_back(makeRampTake(48000, 0, i % 2 == 0));
    std::atomic<bool> done{false};
    std::thread publisher(
        [&]
        {
            for (auto& take : pending)
            {
                p.publishTake(std::move(take));
                p.ironValue->store((float)(std::rand() % 1000) / 1000.0f);
                p.finishValue->store((float)(std::rand() % 1000) / 1000.0f);
                p.micValue->store(p.micValue->load() > 0.5f ? 0.0f : 1.0f);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            done.store(true);
        });
    t.head.samplePosition = 0;
    audio.run(300, 256, [&](int) { t.head.samplePosition %= 40000; });
    publisher.join();
    EXPECT_TRUE(done.load());

    EXPECT_EQ(audio.allocations, 0);
}
} // namespace

// Whatever maximum the host declares, and whatever it then sends (also more than the voicing's
// sub-block), the voiced blocks allocate nothing.
TEST(RealtimeSafety, VoicingAllocatesNothingForAnyDeclaredMaximumAndSentBlock)
{
    for (const int declared : {64, 512, 2048, 8192})
    {
        TransparentProcessor t(declared);
        auto& p = t.processor;
        GuardedAudioThread audio(t);
        setPlainValue(p, "mic", 1.0f);
        setPlainValue(p, "iron", 0.5f);
        t.head.isPlaying = false;
        audio.run(400, std::min(declared, 512),
                  [&](int) { juce::Thread::sleep(p.voicingConvolution.getCurrentIRSize() == 4096 ? 0 : 2); });
        ASSERT_EQ(p.voicingConvolution.getCurrentIRSize(), 4096) << declared;
        audio.allocations = 0;
        for (const int sent : {1, 32, 64, 300, 512, 2048, 8192})
            if (sent <= declared)
                audio.run(std::max(4, 16384 / sent), sent);
        EXPECT_EQ(audio.allocations, 0) << "declared " << declared;
    }
}
