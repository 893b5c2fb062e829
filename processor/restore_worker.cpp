// The restore worker: the processor's background thread that restores captured or dropped
// takes, renders them and keeps their renders in step with "distance".
#include "processor/restore_worker.h"

#include "processor/mirelane_processor.h"
#include "processor/model_file.h"

#include "dsp/parallel_for.h"
#include "dsp/resampler.h"
#include "dsp/target_curve.h"
#include "renders/mic_model_settings.h"
#include "renders/take_renders.h"
#include "restorer/restore_job.h"
#include "restorer/vocal_restorer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int restorerThreadCount(int physicalCores)
{
    // 1 core gives -1, raised to 2; 6 cores give 4; 16 give 14, lowered to 8.
    return std::clamp(physicalCores - 2, 2, 8);
}

bool distanceChangeSettled(juce::uint32 changedAtMs, juce::uint32 nowMs)
{
    // A change at 4294967196 seen at 350, after the wrap, gives 450 and has settled; exactly 400
    // has not.
    return juce::uint32(nowMs - changedAtMs) > 400u;
}

namespace
{
// The job frees hundreds of megabytes on the pool's threads, whose allocator arenas keep
// them; the renders then allocate as much again on other arenas. Handing the freed pages
// back between the two keeps the restore's peak to the larger of the two, not their sum.
void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Exact comparison on purpose: any change of the parameter counts, and NaN counts as changed.
bool sameDistance(float a, float b)
{
    return std::equal_to<float>()(a, b);
}
} // namespace

// Polls about every 40 ms. The order within a pass matters: invalidating publishes a take without
// renders and asks for the rebuild that the next step looks for. Rebuilds and restores run on this
// thread, so the loop stands still until they end or their progress callback stops them.
void MirelaneProcessor::run()
{
    const int threads = restorerThreadCount(juce::SystemStats::getNumPhysicalCpus());
    setOfflineThreadCount(threads);
    std::atomic<float>* distanceValue = parameters.getRawParameterValue("distance");

    while (!threadShouldExit())
    {
        wait(40);

        const float d = distanceValue->load();
        // Each new value restarts the 400 ms, so a moving control causes no rebuild until it
        // rests. Moved at 1000 ms and again at 1200 ms, it settles after 1600 ms. A control put
        // back to the applied value in time causes none.
        if (!sameDistance(d, lastSeenDistance))
        {
            lastSeenDistance = d;
            distanceChangedAtMs = juce::Time::getMillisecondCounter();
        }
        const bool changed = !sameDistance(d, appliedDistance.load()) &&
                             distanceChangeSettled(distanceChangedAtMs, juce::Time::getMillisecondCounter());

        if (takeState.load() == TakeState::ready && (micModelIndex.load() != 0 || changed))
            invalidateRenders(d);

        // The request is consumed only in the ready state, and before the work starts, so one made
        // during the rebuild stays set for a later pass.
        if (takeState.load() == TakeState::ready && rebuildRenders.exchange(false))
            rebuildCurrentRenders();

        if (takeState.load() == TakeState::captured)
            restoreCapturedTake(threads);
    }
}

bool MirelaneProcessor::workerKeepsGoing() const
{
    return !quitting.load() && !threadShouldExit();
}

// Replaces the current take with a copy that has only the restored audio. The empty voicedFinished
// is what lets rebuildCurrentRenders go ahead; a take that still has its renders is skipped there.
void MirelaneProcessor::invalidateRenders(float distance)
{
    try
    {
        const Take* current = currentTake.load();
        if (current != nullptr && !current->restored.empty())
        {
            auto take = std::make_unique<Take>();
            take->restored = current->restored;
            take->timelineStart = current->timelineStart;
            take->sampleRate = current->sampleRate;
            take->name = current->name;
            publishTake(std::move(take),
                        [this]
                        {
                            rendersReady.store(false);
                            rebuildRenders.store(true);
                        });
        }
    }
    catch (const std::exception& e)
    {
        // Out of memory for the copy: the current take keeps its old renders.
        trace("finish: failed, " + juce::String(e.what()));
    }
    // Both values are stored after a failed copy too. Otherwise the test in run would hold again
    // on the next pass and the copy would be tried every 40 ms. The rebuild reads them for its
    // settings, so they must be set before it.
    micModelIndex.store(0);
    appliedDistance.store(distance);
}

void MirelaneProcessor::rebuildCurrentRenders()
{
    const Take* take = currentTake.load();
    if (take == nullptr || !take->voicedFinished.empty() || take->restored.empty())
        return;

    // Leaving the ready state also ends the rebuild, so that a newly captured take needn't wait
    // for renders of the old one.
    ProgressCallback continueRebuild = [this](float)
    { return workerKeepsGoing() && takeState.load() == TakeState::ready; };

    try
    {
        const double amount = proximityAmount();
        const std::unique_ptr<MicModelSettings> settings = buildMicModelSettings();
        const std::vector<float> restored48k =
            resampleWindowedSinc(take->restored, take->sampleRate, 48000.0);
        TakeRenders renders =
            renderTakeRenders(restored48k, makeVoicingKernel(), take->sampleRate, take->restored.size(),
                              continueRebuild, settings.get(), amount);
        if (renders.voicedFinished.empty())
            return;

        auto rebuilt = std::make_unique<Take>();
        // Taken from the old take, not from the 48 kHz copy, so repeated rebuilds don't resample
        // the restored audio over and over.
        rebuilt->restored = take->restored;
        rebuilt->voiced = std::move(renders.voiced);
        rebuilt->finished = std::move(renders.finished);
        rebuilt->voicedFinished = std::move(renders.voicedFinished);
        rebuilt->timelineStart = take->timelineStart;
        rebuilt->sampleRate = take->sampleRate;
        rebuilt->name = take->name;

        // Tested under the lock, so a take published meanwhile by the state loader is never
        // replaced by renders of the one before it.
        const juce::ScopedLock lock(takeLock);
        if (currentTake.load() != take)
            return;
        publishTake(std::move(rebuilt),
                    [this]
                    {
                        rendersReady.store(true);
                        trace("finish: rebuilt for the saved take");
                    });
    }
    catch (const std::exception& e)
    {
        trace("finish: failed, " + juce::String(e.what()));
    }
}

void MirelaneProcessor::restoreCapturedTake(int threads)
{
    const double start = juce::Time::getMillisecondCounterHiRes();
    const double rate = currentSampleRate;
    if (isTraceEnabled())
        trace("restore: start, " + juce::String(captureWriteIndex.load() / rate, 2) + " s at " +
              juce::String(rate));
    restoreProgress.store(0.02f);

    ProgressCallback reportRestorerProgress = [this](float p)
    {
        // The restorer fills the first 70 % of the progress and the renders the rest: halfway
        // through each, the values are 0.35 and 0.85.
        restoreProgress.store(0.7f * p);
        return workerKeepsGoing();
    };
    ProgressCallback reportRenderProgress = [this](float p)
    {
        restoreProgress.store(0.7f + 0.3f * p);
        return workerKeepsGoing();
    };

    try
    {
        // Created for the first take and kept for later ones. If the model is missing or loading
        // throws, the pointer stays null and the next take tries again.
        if (restorer == nullptr)
        {
            const juce::String path = findModelFile(restoreModelFileName).getFullPathName();
            // findModelFile returns its last candidate untested, so the path has to be checked
            // here.
            if (!isUsableModelPath(path))
                throw std::runtime_error("restorer model not found");
            restorer = std::make_unique<VocalRestorer>(path.toStdString(), threads);
        }

        const bool imported = importPending.exchange(false);
        std::vector<float> input;
        if (imported)
            input = resampleWindowedSinc(importSamples, importSampleRate, rate);
        else
        {
            // The write index is held to the range from 0 to the buffer's size, so the copy can't
            // run past the end.
            const auto captured = std::min<std::size_t>(std::size_t(std::max(0, captureWriteIndex.load())),
                                                        captureBuffer.size());
            input.assign(captureBuffer.begin(), captureBuffer.begin() + std::ptrdiff_t(captured));
        }

        trace("restore: vocal restorer");
        const std::vector<float> restored48k =
            restoreVocalTake(*restorer, input, rate, reportRestorerProgress, TargetCurve{});
        // Only the input's length is needed from here on; the renders are the memory peak.
        const std::size_t inputLength = input.size();
        // Swapping with an empty temporary gives up the storage at once; clear would keep the
        // capacity.
        std::vector<float>().swap(input);
        releaseFreedMemory();
        // An empty result is not reported as a failure: the state goes back to idle and the
        // current take stays as it was.
        if (restored48k.empty())
        {
            takeState.store(TakeState::idle);
            return;
        }

        // Set before the settings are built, since buildMicModelSettings and proximityAmount read
        // these members. Storing the distance used here also lets run notice if the control moves
        // during the renders.
        micModelIndex.store(0);
        appliedDistance.store(parameters.getRawParameterValue("distance")->load());
        const std::unique_ptr<MicModelSettings> settings = buildMicModelSettings();
        TakeRenders renders = renderTakeRenders(restored48k, makeVoicingKernel(), rate, inputLength,
                                                reportRenderProgress, settings.get(), proximityAmount());
        if (renders.voicedFinished.empty())
        {
            takeState.store(TakeState::idle);
            return;
        }

        auto take = std::make_unique<Take>();
        take->restored = std::move(renders.restored);
        take->voiced = std::move(renders.voiced);
        take->finished = std::move(renders.finished);
        take->voicedFinished = std::move(renders.voicedFinished);
        take->sampleRate = rate;
        if (imported)
        {
            take->timelineStart = importStart;
            take->name = importName;
        }
        else
            take->timelineStart = captureStart;

        publishTake(std::move(take));
        lastRestoreSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        rendersReady.store(true);
        // Stored last, so whoever sees the ready state finds the take published and rendersReady
        // already set. The failure path likewise sets its message before the failed state.
        takeState.store(TakeState::ready);
        trace("restore: ready in " + juce::String(lastRestoreSeconds, 2) + " s");
    }
    catch (const std::exception& e)
    {
        // A dropped file that failed before its samples were taken must not be restored in
        // place of the next capture.
        importPending.store(false);
        failureMessage = e.what();
        takeState.store(TakeState::failed);
        trace("restore: failed, " + failureMessage);
    }
}

std::unique_ptr<MicModelSettings> MirelaneProcessor::buildMicModelSettings() const
{
    const int index = micModelIndex.load();
    const double distance = appliedDistance.load();
    // Null stands for no mic model at all: index 0 and a distance under 15.25. With index 1 or 2
    // settings are always built, and nearer distances count as 15, so 8 gives 0.15 and 30 gives
    // 0.3.
    if (index == 0 && distance < 15.25)
        return nullptr;
    const int type = index == 1 ? 1 : (index == 2 ? 2 : 0);
    return std::make_unique<MicModelSettings>(
        makeMicModelSettings(type, 0.0, std::max(15.0, distance) / 100.0));
}

double MirelaneProcessor::proximityAmount() const
{
    const double distance = appliedDistance.load();
    if (distance >= 15.0)
        return 0.0;
    // Logarithmic from 0 at 15 to 1 at 2, because 15 / 2 is 7.5; a distance of 5 gives log 3 / log
    // 7.5, about 0.55. Anything nearer than 2 counts as 2, which also keeps zero out of the
    // division.
    return std::clamp(std::log(15.0 / std::max(2.0, distance)) / std::log(7.5), 0.0, 1.0);
}
