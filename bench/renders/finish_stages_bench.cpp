// Times the spectral stages of the finish chain on a 180 s take at 48 kHz, worked as the chain
// works it (20 s chunks on an 18 s hop), on the offline pool and on one thread.
#include "dsp/parallel_for.h"
#include "renders/finish_analysis.h"
#include "renders/resonance_suppression.h"
#include "renders/static_eq.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace
{
std::vector<double> makeTake(std::size_t n)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 0.003);
    std::vector<double> x(n);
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
        x[i] = 0.1 * envelope * envelope * v + noise(rng);
    }
    return x;
}

double seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

int main()
{
    const double takeSeconds = 180.0;
    const std::vector<double> take = makeTake(static_cast<std::size_t>(takeSeconds * 48000.0));
    std::vector<std::vector<double>> chunks;
    for (std::size_t start = 0;; start += 18 * 48000)
    {
        const std::size_t end = std::min(take.size(), start + 20 * 48000);
        chunks.emplace_back(take.begin() + static_cast<std::ptrdiff_t>(start),
                            take.begin() + static_cast<std::ptrdiff_t>(end));
        if (end == take.size())
            break;
    }

    struct Stage
    {
        const char* name;
        std::vector<double> (*run)(const std::vector<double>&);
    };
    const Stage stages[] = {{"suppressResonances", suppressResonances},
                            {"deEss", deEss},
                            {"applyStaticEq", applyStaticEq},
                            {"reduceNoise", reduceNoise},
                            {"finishStft + finishIstft", [](const std::vector<double>& x)
                             { return finishIstft(finishStft(x), x.size()); }}};

    const int pool = offlineThreadCount();
    std::printf("%zu chunks of at most 20 s, %.0f s take at 48 kHz\n", chunks.size(), takeSeconds);
    for (int threads : {pool, 1})
    {
        setOfflineThreadCount(threads);
        double total = 0.0, check = 0.0;
        for (const Stage& s : stages)
        {
            const double t = seconds(
                [&]
                {
                    for (const auto& c : chunks)
                        check += s.run(c)[c.size() / 2];
                });
            if (s.run != stages[4].run)
                total += t;
            std::printf("  %d thread(s)  %-26s %7.3f s  %.4f x real time\n", threads, s.name, t,
                        t / takeSeconds);
        }
        std::printf("  %d thread(s)  four stages together      %7.3f s  %.4f x real time (check %.3g)\n",
                    threads, total, total / takeSeconds, check);
    }
    setOfflineThreadCount(pool);
    return 0;
}
