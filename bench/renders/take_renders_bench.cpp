// Times renderTakeRenders on a 180 s take returned at 44.1 kHz at three distances, with the
// stages timed one by one beside it, and prints the real-time ratios against their targets.
#include "dsp/fft_convolution.h"
#include "dsp/parallel_for.h"
#include "dsp/resampler.h"
#include "renders/finish_chain.h"
#include "renders/mic_model.h"
#include "renders/mic_model_settings.h"
#include "renders/proximity_eq.h"
#include "renders/take_renders.h"

#include "bench/process_figures.h"
#include "tests/restorer/test_signals.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace
{
// A unit first tap followed by noise that decays by a factor e every 600 taps: the noise scale is
// about 0.018 at tap 600 and 0.00005 at the last. The fixed seed repeats the same kernel on each
// run with the same standard library.
std::vector<float> makeKernel()
{
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> h(4096);
    h[0] = 1.0f;
    for (std::size_t k = 1; k < h.size(); ++k)
        h[k] = static_cast<float>(0.05 * noise(rng) * std::exp(-static_cast<double>(k) / 600.0));
    return h;
}

// Both readings are taken at construction, so a Clock must be created right before the work it
// times. It has no stop: seconds() and busyCores() measure up to the moment they are called, so
// they are read straight after the work. The floor of 1e-9 s keeps the division defined.
struct Clock
{
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = bench::cpuSeconds();

    static double cpuSeconds() { return bench::cpuSeconds(); }
    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    }
    double busyCores() const { return (cpuSeconds() - cpu) / std::max(seconds(), 1e-9); }
};

// Other work on the machine slows the figures down; print it beside them.
double loadAverage()
{
    // A result of -1 means that the file couldn't be opened or parsed. The first number in it is
    // the one-minute average.
    double load = -1.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r"))
    {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1.0;
        std::fclose(f);
    }
    return load;
}

double peakRssMb()
{
    return bench::peakResidentMegabytes();
}
} // namespace

int main()
{
    const double seconds = 180.0;
    const double hostRate = 44100.0;
    const std::size_t hostLength = static_cast<std::size_t>(seconds * hostRate);
    const std::vector<float> take = test_signals::voice(static_cast<std::size_t>(seconds * 48000.0), 48000.0);
    const std::vector<float> kernel = makeKernel();
    std::printf(
        "thread budget %d, take %.0f s at 48 kHz returned at %.1f kHz, load average %.1f on %u threads\n",
        offlineThreadCount(), seconds, hostRate / 1000.0, loadAverage(), std::thread::hardware_concurrency());

    struct Case
    {
        const char* name;
        double distanceCm;
        bool mic;
        double proximity;
        double target;
    };
    // Shared by the 20 cm case and the separate mic model stage, so their times refer to the same
    // settings. It outlives the loop, which keeps the pointer passed to renderTakeRenders valid.
    const MicModelSettings settings = makeMicModelSettings(0, 0.0, 0.20);
    // The proximity value is logarithmic in distance: 0 at 15 cm and 1 at 2 cm, since 15 / 2 =
    // 7.5. At 5 cm it is log(3) / log(7.5), about 0.545. A target of 0 means that none is printed.
    const Case cases[] = {
        {"15 cm (no mic model, no proximity)", 15.0, false, 0.0, 0.015},
        {"20 cm (mic model settings)", 20.0, true, 0.0, 0.03},
        {"5 cm (proximity)", 5.0, false, std::log(15.0 / 5.0) / std::log(7.5), 0.0},
    };
    for (const Case& c : cases)
    {
        std::vector<float> reports;
        ProgressCallback progress = [&reports](float p)
        {
            reports.push_back(p);
            return true;
        };
        const Clock clock;
        const TakeRenders renders = renderTakeRenders(take, kernel, hostRate, hostLength, progress,
                                                      c.mic ? &settings : nullptr, c.proximity);
        const double elapsed = clock.seconds();
        const double cores = clock.busyCores();
        // Progress passes as ordered when the last report is exactly 1 and the earlier ones never
        // fall and stay at or below 0.9. For example 0.2, 0.5, 0.9, 1 passes and 0.2, 0.95, 1
        // doesn't. The outcome is printed and leaves the exit code alone.
        bool ordered = !reports.empty() && reports.back() == 1.0f;
        for (std::size_t i = 0; i + 1 < reports.size(); ++i)
            ordered = ordered && reports[i] <= 0.9f && (i == 0 || reports[i - 1] <= reports[i]);
        std::printf("renderTakeRenders at %s: %.3f s, %.4f x real time", c.name, elapsed, elapsed / seconds);
        if (c.target > 0.0)
            std::printf(" (target %.3f)", c.target);
        std::printf(", %.2f busy cores (%.1f CPU s), peak RSS %.0f MB, %zu progress reports %s, length %zu\n",
                    cores, cores * elapsed, peakRssMb(), reports.size(),
                    ordered ? "in order" : "OUT OF ORDER", renders.voicedFinished.size());
    }

    // The stages one at a time (each with whatever parallelism it has of its own).
    auto stage = [&](const char* name, auto&& work)
    {
        const Clock clock;
        work();
        const double elapsed = clock.seconds();
        std::printf("  %-44s %7.3f s  %.4f x  %.2f busy cores\n", name, elapsed, elapsed / seconds,
                    clock.busyCores());
    };
    std::printf("stages, one at a time:\n");
    std::vector<float> voiced;
    stage("voicing convolution (convolveFft, one call)", [&] { voiced = convolveFft(take, kernel); });
    stage("mic model at 20 cm (sequential)", [&] { (void)applyMicModel(voiced, settings); });
    stage("proximity EQ at 5 cm (sequential)",
          [&] { (void)applyProximityEq(voiced, std::log(3.0) / std::log(7.5)); });
    const ProgressCallback quiet = [](float) { return true; };
    std::vector<float> finished;
    stage("finish chain, saturated", [&] { finished = renderFinishChain(take, quiet, true); });
    stage("finish chain, unsaturated", [&] { (void)renderFinishChain(voiced, quiet, false); });
    stage("one finish chunk (20 s, one thread)",
          [&]
          {
              // The copy to double is part of this time. The ratio printed for it still divides by
              // the 180 s take, not by the chunk's 20 s.
              const std::vector<double> chunk(take.begin(), take.begin() + 960000);
              (void)processFinishChunk(chunk, 1.0, true);
          });
    stage("conversion of four renders to 44.1 kHz",
          [&]
          {
              // Converts the same render four times in turn, as only the cost matters here.
              for (int k = 0; k < 4; ++k)
                  (void)resampleWindowedSinc(finished, 48000.0, hostRate);
          });
    std::printf("peak RSS %.0f MB, load average %.1f\n", peakRssMb(), loadAverage());
    return 0;
}
