// Times the spectral stages of the finish chain on a 180 s take at 48 kHz, worked as the chain
// works it (20 s chunks on an 18 s hop), on the offline pool and on one thread.
#include "dsp/parallel_for.h"
#include "renders/finish_analysis.h"
#include "renders/resonance_suppression.h"
#include "renders/static_eq.h"
#include "tests/restorer/test_signals.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{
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
    const std::vector<float> voice =
        test_signals::voice(static_cast<std::size_t>(takeSeconds * 48000.0), 48000.0);
    const std::vector<double> take(voice.begin(), voice.end());
    std::vector<std::vector<double>> chunks;
    // Chunks start 18 s apart and run 20 s, so neighbours share 2 s. The 8,640,000 samples give
    // ten chunks: nine of 960,000 samples and a last one from 7,776,000 with 864,000. The stages
    // thus work 198 s of audio, while the printed ratios divide by the take's 180 s.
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
    // The transform pair has to stay last, at index 4, because the loop below picks it out by that
    // position. Its lambda captures nothing, which lets it convert to the plain function pointer
    // in Stage.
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
                    // One sample from the middle of each result goes into the printed check, so
                    // the work has a visible use and the two thread counts can be compared.
                    for (const auto& c : chunks)
                        check += s.run(c)[c.size() / 2];
                });
            // The bare transform round trip gets its own line but stays out of the total of the
            // four stages. Its middle samples still count in the check.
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
