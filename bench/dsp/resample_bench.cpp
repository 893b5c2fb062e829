// Times resampleWindowedSinc on a 180-second take in both directions between 44.1 and 48 kHz.
#include "dsp/resampler.h"
#include "direct_resampler.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace
{
// The length is rate times seconds, cut to a whole number: 44100 x 180 gives 7,938,000 samples.
std::vector<float> take(double rate, double seconds)
{
    // A fixed seed gives the same noise on every run, so timings from separate runs compare on
    // equal input.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<float> x(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979323846 * 220.0 * t) + noise(rng));
    }
    return x;
}

// Keeps the smallest of three timings, since other load on the machine can only add time. The
// input is built once, outside the timed part.
void run(double from, double to, double seconds)
{
    const std::vector<float> input = take(from, seconds);
    double best = 1e30;
    std::size_t produced = 0;
    for (int repeat = 0; repeat < 3; ++repeat)
    {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<float> out = resampleWindowedSinc(input, from, to);
        // The clock is read while out is still alive, so allocating the result is timed but
        // freeing it is not.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, elapsed);
        produced = out.size();
    }
    std::printf(
        "resampleWindowedSinc %6.0f -> %6.0f Hz, %.0f s: %.3f s (best of 3), %.5f x real time, %zu samples\n",
        from, to, seconds, best, best / seconds, produced);
}
} // namespace

int main()
{
    run(44100.0, 48000.0, 180.0);
    run(48000.0, 44100.0, 180.0);

    const std::vector<float> input = take(44100.0, 10.0);
    const auto start = std::chrono::steady_clock::now();
    // One pass over 10 s only; dividing by 10 below gives a real-time ratio comparable with the
    // ones above.
    resampleWindowedSincDirect(input, 44100.0, 48000.0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("direct evaluation (reference) 44100 -> 48000 Hz, 10 s: %.3f s, %.5f x real time\n", elapsed,
                elapsed / 10.0);
    return 0;
}
