// Times the ambience, spectral dynamics and transient detail stages on 180 s of a sung line
// at 48 kHz, with the job's settings, and the peak resident memory and busy cores of each.

#include "restorer/ambience.h"
#include "restorer/spectral_dynamics.h"
#include "restorer/transient_detail.h"

#include "dsp/fft_convolution.h"
#include "dsp/parallel_for.h"

#include "tests/restorer/test_signals.h"

#include "bench/process_figures.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr double takeSeconds = 180.0;

using bench::cpuSeconds;

long peakResidentMb()
{
    // Drops the fraction, so 1023.9 prints as 1023.
    return static_cast<long>(bench::peakResidentMegabytes());
}

// The CPU readings enclose the wall-clock ones, and the work runs once, with no warm-up. Dividing
// CPU time by wall time gives the average busy cores over the whole call.
template <typename F> void timed(const char* what, F&& f)
{
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    std::printf("  %-24s %8.3f s  %7.4f x real time  %6.2f CPU s  %4.1f busy cores  peak RSS so far %ld MB\n",
                what, wall, wall / takeSeconds, cpu, cpu / wall, peakResidentMb());
}
} // namespace

int main()
{
    const auto n = static_cast<std::size_t>(takeSeconds * rate);
    // The restored take: the dry line with its phrase tails cut dead and its syllables flattened.
    const std::vector<float> dry = test_signals::voice(n, rate);
    std::vector<float> wet(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        // The last 0.6 s of every 4 s is silenced: at 7.5 s the remainder is 3.5, so the sample
        // becomes 0. Elsewhere the gain drifts between 0.65 and 0.95.
        const bool pause = std::fmod(t, 4.0) >= 3.4;
        wet[i] = pause ? 0.0f : static_cast<float>(dry[i] * (0.8 + 0.15 * std::sin(t * 2.0)));
    }

    std::printf("repair stages 4 to 6 on %.0f s at 48 kHz, thread budget %d\n", takeSeconds,
                offlineThreadCount());
    std::vector<float> ambience, dynamics, detail;
    // Each stage takes the previous one's output, so the order must hold. The arguments of the
    // three stages match those in restore_job_bench.cpp; change them together to keep the figures
    // comparable.
    timed("restoreAmbience", [&] { ambience = restoreAmbience(dry, wet, 1.5, -20.0, -40.0); });
    std::printf("    room added: %s\n", ambience == wet ? "no" : "yes");
    // A separate run of the convolution, including the making of its impulse, not a share measured
    // inside the stage above. Its result lands in detail as scratch and is overwritten by the
    // transient stage.
    timed("  of which the room", [&] { detail = convolveFft(wet, makeRoomImpulse(0.22, 1.5)); });
    timed("matchSpectralDynamics",
          [&] {
              dynamics =
                  matchSpectralDynamics(dry, ambience, 1.0, 0.25, 8.0, 150.0, 16000.0, 12.0, 1024, 128, 0.0);
          });
    timed("matchTransientDetail", [&] { detail = matchTransientDetail(dry, dynamics, 1.0, 9.0); });
    // Squares can't cancel, so a single NaN or infinite sample makes the sum non-finite. Summing
    // in double keeps the square of even the largest float in range.
    double check = 0.0;
    for (float v : detail)
        check += static_cast<double>(v) * v;
    std::printf("  output energy %.6g (finite: %s)\n", check, std::isfinite(check) ? "yes" : "no");
    return 0;
}
