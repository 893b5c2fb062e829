// The whole restore of a 180 s take captured at 44.1 kHz, through the restore worker: restore job
// and take renders at the default distance, with the U-Net stand-in model. Prints the wall time
// as a share of the take's duration, the peak resident memory and the average number of busy
// cores, beside their targets.
#include "processor/mirelane_processor.h"
#include "processor/restore_worker.h"

#include "dsp/parallel_for.h"
#include "tests/restorer/test_signals.h"

#include "bench/process_figures.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{
constexpr double takeRate = 44100.0;
constexpr double takeSeconds = 180.0;

using bench::cpuSeconds;
using bench::peakResidentMegabytes;

// Resident memory now, from /proc.
double residentMegabytes()
{
    const juce::String status = juce::File("/proc/self/status").loadFileAsString();
    const juce::String line =
        status.fromFirstOccurrenceOf("VmRSS:", false, false).upToFirstOccurrenceOf("\n", false, false);
    return line.trim().getDoubleValue() / 1024.0; // kB
}
} // namespace

int main(int argc, char** argv)
{
    // Another stand-in may be named on the command line, to tell the model's share from the rest.
    const juce::String standIn = argc > 1 ? juce::String(argv[1]) : juce::String("unet.onnx");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const juce::ScopedJuceInitialiser_GUI juce;

    // The model where the program looks for it: the application-data folder of a throw-away home.
    const juce::File home = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                .getNonexistentChildFile("mirelane-bench-home", "", false);
    const juce::File model =
        home.getChildFile(".config/Application Support/Mirelane Studio/ridiz_small.onnx");
    if (!model.getParentDirectory().createDirectory() ||
        !juce::File(MIRELANE_TEST_MODELS_DIR).getChildFile(standIn).copyFileTo(model))
    {
        std::printf("can't install the stand-in model\n");
        return 1;
    }
    setenv("HOME", home.getFullPathName().toRawUTF8(), 1);

    const std::vector<float> take =
        test_signals::voice(static_cast<std::size_t>(takeSeconds * takeRate), takeRate);
    const int budget = restorerThreadCount(juce::SystemStats::getNumPhysicalCpus());

    int result = 0;
    {
        auto processor = std::make_unique<MirelaneProcessor>();
        processor->prepareToPlay(takeRate, 512);
        std::copy(take.begin(), take.end(), processor->captureBuffer.begin());
        processor->captureStart = 0;
        processor->captureWriteIndex.store(int(take.size()));

        const double cpuBefore = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        processor->takeState.store(TakeState::captured);
        // Where the memory goes: the peak while the restore job runs, and while the renders run.
        double restorePeak = 0.0, rendersPeak = 0.0, rendersFrom = 0.0;
        while (processor->takeState.load() == TakeState::captured)
        {
            const double now = residentMegabytes();
            const bool restoring = processor->restoreProgress.load() < 0.7f;
            double& peak = restoring ? restorePeak : rendersPeak;
            if (!restoring && rendersFrom <= 0.0)
                rendersFrom = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            peak = std::max(peak, now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = cpuSeconds() - cpuBefore;

        if (processor->takeState.load() != TakeState::ready)
        {
            std::printf("restore failed: %s\n", processor->failureMessage.toRawUTF8());
            result = 1;
        }
        else
        {
            std::printf("restore of %.0f s at %.0f Hz through the worker (%s stand-in, 15 cm)\n", takeSeconds,
                        takeRate, standIn.toRawUTF8());
            std::printf("  wall time            %8.2f s   %.4f x the take's duration (target at most 0.05)\n",
                        wall, wall / takeSeconds);
            std::printf("    restore job %.2f s, renders %.2f s\n", rendersFrom, wall - rendersFrom);
            std::printf("  worker's own timing  %8.2f s\n", processor->lastRestoreSeconds);
            std::printf("  peak resident memory %8.0f MB  (target at most 1536 MB)\n",
                        peakResidentMegabytes());
            std::printf("    sampled during the restore job %6.0f MB, during the renders %6.0f MB\n",
                        restorePeak, rendersPeak);
            std::printf(
                "  average busy cores   %8.2f     (thread budget %d, offline pool %d, %d physical cores)\n",
                cpu / wall, budget, offlineThreadCount(), juce::SystemStats::getNumPhysicalCpus());
        }
    }
    home.deleteRecursively();
    return result;
}
