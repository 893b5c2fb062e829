// Times applyMicModel on a 180 s take at 48 kHz for each voicing type and prints the real-time ratio.
#include "renders/mic_model.h"
#include "renders/mic_model_settings.h"
#include "tests/restorer/test_signals.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

int main()
{
    const double seconds = 180.0;
    const std::vector<float> take = test_signals::voice(static_cast<std::size_t>(seconds * 48000.0), 48000.0);
    // One run per type, with no warm-up or repeats, so the first type also bears any first-use
    // cost.
    for (int type = 0; type <= 2; ++type)
    {
        // Settings are made before the clock starts, so the time covers applyMicModel and the
        // allocation of its result. The target of 0.03 means 5.4 s for this 180 s take.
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
