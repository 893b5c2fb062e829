// Times the restore job (de-clipping, resampling, model pass and the six repair stages) on
// 180 s of a sung line at 44.1 kHz with the U-Net stand-in model, step by step and whole: seconds, the ratio
// to the take's duration, the average number of busy cores (CPU time over wall time, every thread of the
// process) and the peak resident memory.

#include "dsp/parallel_for.h"
#include "dsp/resampler.h"
#include "restorer/ambience.h"
#include "restorer/level_envelope.h"
#include "restorer/long_term_spectrum.h"
#include "restorer/low_band.h"
#include "restorer/restore_job.h"
#include "restorer/spectral_dynamics.h"
#include "restorer/transient_detail.h"
#include "restorer/vocal_restorer.h"

#include "tests/restorer/test_signals.h"

#include "bench/process_figures.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double takeRate = 44100.0;
constexpr double takeSeconds = 180.0;
constexpr int threadBudget = 8;
constexpr double targetRealTime = 0.03;
constexpr double targetPeakGb = 1.5;

using bench::cpuSeconds;

// The kernel's high-water mark of the resident set can be reset, so each measurement sees
// its own peak.
void resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peakResidentGb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / (1024.0 * 1024.0);
    return 0.0;
}

// Samples the process's CPU time every quarter second while a measurement runs and keeps
// the busiest quarter: the average over the whole step hides short bursts.
class BusiestQuarter
{
  public:
    BusiestQuarter()
        : sampler(
              [this]
              {
                  double lastCpu = cpuSeconds();
                  auto last = std::chrono::steady_clock::now();
                  while (!stop.load())
                  {
                      std::this_thread::sleep_for(std::chrono::milliseconds(250));
                      const double cpu = cpuSeconds();
                      const auto now = std::chrono::steady_clock::now();
                      const double wall = std::chrono::duration<double>(now - last).count();
                      if (wall > 0.0)
                          busiest = std::max(busiest, (cpu - lastCpu) / wall);
                      lastCpu = cpu;
                      last = now;
                  }
              })
    {
    }
    ~BusiestQuarter() { cores(); }
    double cores()
    {
        stop.store(true);
        if (sampler.joinable())
            sampler.join();
        return busiest;
    }

  private:
    std::atomic<bool> stop{false};
    double busiest = 0.0;
    std::thread sampler;
};

long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Figures
{
    double seconds = 0.0;
    double cpu = 0.0;
    long faults = 0; // minor page faults: first touches of fresh memory
    double busyCores() const { return seconds > 0.0 ? cpu / seconds : 0.0; }
};

template <typename F> Figures measure(F&& f)
{
    const long faultsStart = minorFaults();
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    f();
    Figures figures;
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.cpu = cpuSeconds() - cpuStart;
    figures.faults = minorFaults() - faultsStart;
    return figures;
}

void report(const char* what, const Figures& f)
{
    std::printf("  %-30s %8.3f s  %7.4f x real time  %5.2f busy cores  %7.3f CPU s  %7ld page faults\n", what,
                f.seconds, f.seconds / takeSeconds, f.busyCores(), f.cpu, f.faults);
}
} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setOfflineThreadCount(threadBudget);
    // A sung line pushed into clipping, so the de-clipper has work.
    std::vector<float> take = test_signals::voice(static_cast<std::size_t>(takeSeconds * takeRate), takeRate);
    for (auto& v : take)
        v = std::clamp(v * 4.0f, -1.0f, 1.0f);
    std::printf("restore job, %.0f s at %.0f Hz, unet.onnx, thread budget %d (runtime and pool), %u hardware "
                "threads\n",
                takeSeconds, takeRate, threadBudget, std::thread::hardware_concurrency());
    try
    {
        VocalRestorer restorer(std::string(MIRELANE_TEST_MODELS_DIR) + "/unet.onnx", threadBudget);
        const auto all = [](float) { return true; };
        restorer.restoreChunk(std::vector<float>(96000, 0.1f)); // the runtime sizes its buffers once

        // The whole job first, so its peak is not raised by the step-by-step buffers.
        std::vector<float> whole;
        resetPeakResident();
        const double before = peakResidentGb();
        BusiestQuarter busiest;
        const Figures job = measure([&] { whole = restoreVocalTake(restorer, take, takeRate, all, {}); });
        const double busiestCores = busiest.cores();
        const double jobPeak = peakResidentGb();

        std::vector<float> repaired, dry, joined, levelled, lowBand, spectrum, ambience, dynamics, detail;
        Figures sum;
        auto step = [&](const char* what, auto&& f)
        {
            const Figures figures = measure(f);
            sum.seconds += figures.seconds;
            sum.cpu += figures.cpu;
            sum.faults += figures.faults;
            report(what, figures);
        };
        step("de-clipping", [&] { repaired = repairClipping(take); });
        step("resampling to 48 kHz", [&] { dry = resampleWindowedSinc(repaired, takeRate, 48000.0); });
        const ChunkPass pass = [&](const std::vector<float>& c) { return restorer.restoreChunk(c); };
        step("model pass, joined",
             [&] { joined = *joinRestoredChunks(dry, pass, all, restoreChunksInFlight); });
        step("level envelope", [&] { levelled = matchLevelEnvelope(dry, joined, 1.0, 0.4, 6.0); });
        step("low band", [&] { lowBand = restoreLowBand(dry, levelled, 130.0, 230.0, 18.0); });
        step("long-term spectrum", [&] { spectrum = matchLongTermSpectrum(dry, lowBand, 1.0, 6.0, {}); });
        step("ambience", [&] { ambience = restoreAmbience(dry, spectrum, 1.5, -20.0, -40.0); });
        step("spectral dynamics",
             [&] {
                 dynamics = matchSpectralDynamics(dry, ambience, 1.0, 0.25, 8.0, 150.0, 16000.0, 12.0, 1024,
                                                  128, 0.0);
             });
        step("transient detail", [&] { detail = matchTransientDetail(dry, dynamics, 1.0, 9.0); });
        report("sum of the steps", sum);
        if (whole != detail)
            std::printf("  (whole job differs from the steps!)\n");

        for (const int inFlight : {1, 2, 3})
        {
            std::vector<float> ahead;
            const std::string what = "  model pass, " + std::to_string(inFlight) + " chunk(s) at once";
            report(what.c_str(), measure([&] { ahead = *joinRestoredChunks(dry, pass, all, inFlight); }));
        }

        std::printf("restoreVocalTake\n");
        report("whole job", job);
        std::printf("  %-30s %8.3f x real time (target at most %.2f x)\n", "ratio to the take",
                    job.seconds / takeSeconds, targetRealTime);
        std::printf("  %-30s %8.2f cores (budget %d)\n", "average busy cores", job.busyCores(), threadBudget);
        std::printf("  %-30s %8.2f cores\n", "busiest quarter second", busiestCores);
        std::printf("  %-30s %8.3f s (%.4f x real time over the budget's cores)\n", "CPU time, all threads",
                    job.cpu, job.cpu / threadBudget / takeSeconds);
        std::printf("  %-30s %8.3f GB (target at most %.1f GB)\n", "peak resident memory", jobPeak,
                    targetPeakGb);
        std::printf("  %-30s %8.3f GB\n", "(resident before the job)", before);
        // The first job grows the runtime's arena to a full chunk; a later one finds it ready.
        BusiestQuarter busiestAgain;
        report("whole job, once more",
               measure([&] { whole = restoreVocalTake(restorer, take, takeRate, all, {}); }));
        std::printf("  %-30s %8.2f cores\n", "busiest quarter second", busiestAgain.cores());
    }
    catch (const std::exception& e)
    {
        std::printf("  failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
