#pragma once

#include "processor/iron_stage.h"
#include "processor/take.h"
#include "processor/trace.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <memory>
#include <vector>

class VocalRestorer;
struct MicModelSettings;

class MirelaneProcessor : public juce::AudioProcessor, public juce::Thread, public juce::Timer
{
  public:
    MirelaneProcessor();
    ~MirelaneProcessor() override;

    // juce::AudioProcessor
    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // juce::Thread: the restore worker.
    void run() override;

    // juce::Timer: switches "capture" off once a capture has ended.
    void timerCallback() override;

    // Editor side (message thread).
    int popLevelPeaks(float* destination);
    bool computeTakeOverview(float* out, int n);
    bool importAudioFile(const juce::File& file);
    juce::String exportTakeToWav();

    // The iron stage over the first two channels of `buffer` (audio thread, inside processBlock).
    void processIronStage(juce::AudioBuffer<float>& buffer) noexcept;

    // "capture" is on and no capture has ended since it was switched on.
    bool isCaptureArmed() const;

    // Makes `take` current and keeps it alive until the processor goes. `storeFlagsUnderLock`
    // runs while takeLock is still held, right after the take is current.
    template <typename StoreFlags>
    Take* publishTake(std::unique_ptr<Take> take, StoreFlags&& storeFlagsUnderLock)
    {
        const juce::ScopedLock lock(takeLock);
        if (publishedTakes.size() == publishedTakes.capacity()) // may throw: nothing is published then
            publishedTakes.reserve(2 * publishedTakes.size() + 1);
        Take* published = take.get();
        currentTake.exchange(published);
        publishedTakes.push_back(std::move(take));
        storeFlagsUnderLock();
        return published;
    }
    Take* publishTake(std::unique_ptr<Take> take)
    {
        return publishTake(std::move(take), [] {});
    }

    // Restore worker helpers.
    std::vector<float> makeVoicingKernel() const;
    std::unique_ptr<MicModelSettings> buildMicModelSettings() const;
    double proximityAmount() const;

    // Take state (message, audio and worker threads).
    std::atomic<int> takeState{TakeState::idle};
    std::atomic<float> restoreProgress{0.0f};
    std::atomic<bool> takeAudible{false};
    std::atomic<bool> rendersReady{false};
    double lastRestoreSeconds = 0.0;
    juce::String failureMessage;

    juce::AudioProcessorValueTreeState parameters;

    // Import slot, handed to the worker by importPending and the take state.
    std::vector<float> importSamples;
    double importSampleRate = 48000.0;
    juce::int64 importStart = 0;
    juce::String importName;
    std::atomic<bool> importPending{false};

    std::atomic<juce::int64> blockPosition{0};

    const Take* exportCacheTake = nullptr;
    juce::String exportCacheKey;

    std::atomic<bool> rebuildRenders{false};
    std::atomic<int> micModelIndex{0};
    std::atomic<float> appliedDistance{15.0f};
    float lastSeenDistance = 15.0f;
    juce::uint32 distanceChangedAtMs = 0;

    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> finishSmoothed{0.5f};

    juce::String exportCachePath;

    // Capture.
    std::atomic<bool> captureSpent{false};
    bool armTraceLogged = false;
    std::vector<float> captureBuffer;
    std::atomic<int> captureWriteIndex{0};
    juce::int64 captureStart = 0;
    juce::int64 freeRunningClock = 0;

    // Takes: every published take lives until the processor goes.
    std::atomic<Take*> currentTake{nullptr};
    std::vector<std::unique_ptr<Take>> publishedTakes;
    juce::CriticalSection takeLock;

    std::unique_ptr<VocalRestorer> restorer;
    std::atomic<bool> quitting{false};

    // Plain parameter values for the audio thread.
    std::atomic<float>* captureValue = nullptr;
    std::atomic<float>* restoredValue = nullptr;
    std::atomic<float>* finishValue = nullptr;
    std::atomic<float>* micValue = nullptr;
    std::atomic<float>* ironValue = nullptr;
    std::atomic<float>* outValue = nullptr;

    // Real-time stages.
    double dcBlockerCoefficient = 0.9993;
    IronCircuit ironCircuits[2];
    double currentSampleRate = 48000.0;
    double emphasisB0 = 1.0;
    double emphasisB1 = 0.0;
    double emphasisA1 = 0.0;
    IronChannelState ironChannelState[2];
    juce::SmoothedValue<double, juce::ValueSmoothingTypes::Linear> ironSmoothed{0.15};
    // The convolution's cost per call follows the block size it was prepared for, not the
    // samples it is given, so it is prepared for short sub-blocks and fed in steps of at most
    // voicingSubBlock samples, whatever maximum the host declares.
    static constexpr int voicingSubBlock = 256;
    juce::dsp::Convolution voicingConvolution;
    int voicingStep = voicingSubBlock;
    juce::dsp::Gain<float> outputGain;

    // Level peaks for the editor's meter.
    juce::AbstractFifo peakFifo{512};
    float peakBuffer[512] = {};
    int samplesPerPeak = 1024;
    int peakCounter = 0;
    float runningPeak = 0.0f;

  private:
    void pushLevelPeaks(const juce::AudioBuffer<float>& buffer);

    // Restore worker passes (worker thread).
    bool workerKeepsGoing() const;
    void invalidateRenders(float distance);
    void rebuildCurrentRenders();
    void restoreCapturedTake(int threads);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MirelaneProcessor)
};
