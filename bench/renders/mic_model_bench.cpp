// Times applyMicModel on a 180 s take at 48 kHz for each voicing type and prints the real-time ratio.
#include "renders/mic_model.h"
#include "renders/mic_model_settings.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace
{
// A sung-like test take: a gliding harmonic tone under a syllable envelope, with a little noise.
std::vector<float> makeTake(std::size_t n)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 0.003);
    std::vector<float> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        const double f0 =
            180.0 + 40.0 * std::sin(2.0 * M_PI * 0.2 * t) + 3.0 * std::sin(2.0 * M_PI * 5.5 * t);
        phase += 2.0 * M_PI * f0 / 48000.0;
        double v = 0.0;
        for (int k = 1; k <= 8; ++k)
            v += std::sin(k * phase) / k;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 2.1 * t);
        x[i] = static_cast<float>(0.3 * envelope * envelope * v + noise(rng));
    }
    return x;
}
} // namespace

int main()
{
    const double seconds = 180.0;
    const std::vector<float> take = makeTake(static_cast<std::size_t>(seconds * 48000.0));
    for (int type = 0; type <= 2; ++type)
    {
        const MicModelSettings settings = makeMicModelSettings(type, 0.0, 0.3);
        const auto start = std::chrono::steady_clock::now();
        const std::vector<float> y = applyMicModel(take, settings);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf(
            "applyMicModel type %d, %.0f s at 48 kHz: %.3f s, %.4f x real time (target 0.03; check %.6f)\n",
            type, seconds, elapsed, elapsed / seconds, static_cast<double>(y[y.size() / 2]));
    }
    return 0;
}
