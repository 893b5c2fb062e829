// Times VocalRestorer::restoreChunk on a 20-second chunk with the stand-in models: the
// identity model shows the cost of the transforms, overlap-add and blend alone.
#include "restorer/model_pass.h"
#include "restorer/vocal_restorer.h"

#include "bench/process_figures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> voiceLikeChunk(std::size_t n)
{
    // The fixed seed gives each run the same chunk. The twelve harmonics fall off as 1/harmonic,
    // so their sum stays within 0.3 * 3.10, about 0.93, which leaves some room below full scale
    // for the noise.
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        const double f0 = 180.0 + 30.0 * std::sin(2.0 * 3.14159265358979323846 * 0.5 * t);
        double v = 0.0;
        for (int harmonic = 1; harmonic <= 12; ++harmonic)
            v += 0.3 / harmonic * std::sin(2.0 * 3.14159265358979323846 * f0 * harmonic * t);
        x[i] = static_cast<float>(v + noise(rng));
    }
    return x;
}
} // namespace

int main()
{
    // Leaves two hardware threads free within limits of 2 and 8: 4 gives 2, 8 gives 6 and 16 gives
    // 8. The cast comes before the subtraction because hardware_concurrency may return 0, which
    // then becomes -2 and clamps to 2 instead of wrapping round.
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 2, 2, 8);
    const double seconds = 20.0;
    const std::vector<float> chunk = voiceLikeChunk(static_cast<std::size_t>(48000.0 * seconds));
    std::printf("model pass, %.0f s chunk at 48 kHz, %d intra-op threads\n", seconds, threads);

    for (const char* model : {"identity.onnx", "unet.onnx"})
    {
        // A model that fails to load or run ends the whole benchmark with exit code 1, so the
        // models after it and the blend timing are skipped.
        try
        {
            const auto openStart = Clock::now();
            VocalRestorer restorer(std::string(MIRELANE_TEST_MODELS_DIR) + "/" + model, threads);
            const double open = secondsSince(openStart);
            restorer.restoreChunk(chunk); // warm-up: the runtime sizes its buffers on the first run
            for (const bool blend : {false, true})
            {
                // Switching the blend on the open restorer keeps the session and its warmed
                // buffers, so the two rows differ by the blend and not by start-up cost.
                restorer.blendEnabled = blend;
                double best = 1e30, bestCpu = 0.0;
                for (int repeat = 0; repeat < 3; ++repeat)
                {
                    const double cpuStart = bench::cpuSeconds();
                    const auto start = Clock::now();
                    restorer.restoreChunk(chunk);
                    const double wall = secondsSince(start);
                    // The CPU time is kept from the same repeat as the best wall time, so that
                    // their quotient is the busy cores of one real run.
                    if (wall < best)
                    {
                        best = wall;
                        bestCpu = bench::cpuSeconds() - cpuStart;
                    }
                }
                std::printf("  %-14s blend %-3s: %.3f s (best of 3), %.4f x real time, %.3f CPU s, %.2f busy "
                            "cores  [session opened in %.3f s]\n",
                            model, blend ? "on" : "off", best, best / seconds, bestCpu, bestCpu / best, open);
            }
        }
        catch (const std::exception& e)
        {
            std::printf("  %s: %s\n", model, e.what());
            return 1;
        }
    }

    std::vector<double> dry(chunk.begin(), chunk.end());
    const double cpuStart = bench::cpuSeconds();
    const auto start = Clock::now();
    // The same signal serves as both inputs, since only the cost is wanted. This is a single run,
    // unlike the best of three above, and the conversion to double is done before the clock
    // starts.
    blendWithDry(dry, dry, 0.85);
    const double blend = secondsSince(start);
    const double blendCpu = bench::cpuSeconds() - cpuStart;
    std::printf("  blendWithDry alone: %.3f s, %.4f x real time, %.3f CPU s, %.2f busy cores\n", blend,
                blend / seconds, blendCpu, blendCpu / blend);
    return 0;
}
