// Times the restore job on 180 s of a sung line at 44.1 kHz, stage by stage and whole,
// with the identity and the U-Net stand-in models.

#include "restorer/level_envelope.h"
#include "restorer/long_term_spectrum.h"
#include "restorer/low_band.h"
#include "dsp/resampler.h"
#include "restorer/restore_job.h"
#include "restorer/vocal_restorer.h"

#include "tests/restorer/test_signals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double takeRate = 44100.0;
constexpr double takeSeconds = 180.0;
constexpr int runtimeThreads = 8;

template <typename F> double seconds(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, double s)
{
    std::printf("  %-28s %8.3f s  %7.4f x real time\n", what, s, s / takeSeconds);
}

void benchModel(const std::string& modelFile, const std::vector<float>& take)
{
    std::printf("%s\n", modelFile.c_str());
    VocalRestorer restorer(std::string(MIRELANE_TEST_MODELS_DIR) + "/" + modelFile, runtimeThreads);
    const auto all = [](float) { return true; };

    std::vector<float> repaired, dry, joined, levelled, lowBand, spectrum;
    double total = 0.0;
    auto stage = [&](const char* what, auto&& f)
    {
        const double s = seconds(f);
        total += s;
        report(what, s);
    };
    stage("de-clipping", [&] { repaired = repairClipping(take); });
    stage("resampling to 48 kHz", [&] { dry = resampleWindowedSinc(repaired, takeRate, 48000.0); });
    const ChunkPass pass = [&](const std::vector<float>& c) { return restorer.restoreChunk(c); };
    stage("model pass, joined", [&] { joined = *joinRestoredChunks(dry, pass, all, restoreChunksInFlight); });
    for (int inFlight : {1, 2, 4})
    {
        const std::string what = "  (" + std::to_string(inFlight) + " chunks at once)";
        std::vector<float> ahead;
        std::printf("  %-28s %8.3f s\n", what.c_str(),
                    seconds([&] { ahead = *joinRestoredChunks(dry, pass, all, inFlight); }));
    }
    stage("level envelope", [&] { levelled = matchLevelEnvelope(dry, joined, 1.0, 0.4, 6.0); });
    stage("low band", [&] { lowBand = restoreLowBand(dry, levelled, 130.0, 230.0, 18.0); });
    stage("long-term spectrum", [&] { spectrum = matchLongTermSpectrum(dry, lowBand, 1.0, 6.0, {}); });
    report("sum of the steps", total);

    std::vector<float> whole;
    report("restoreVocalTake", seconds([&] { whole = restoreVocalTake(restorer, take, takeRate, all, {}); }));
    if (whole != spectrum)
        std::printf("  (whole job differs from the steps!)\n");
}
} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A sung line pushed into clipping, so the de-clipper has work.
    std::vector<float> take = test_signals::voice(static_cast<std::size_t>(takeSeconds * takeRate), takeRate);
    for (auto& v : take)
        v = std::clamp(v * 4.0f, -1.0f, 1.0f);
    std::printf("restore job, %.0f s at %.0f Hz, %d runtime threads, %u hardware threads\n", takeSeconds,
                takeRate, runtimeThreads, std::thread::hardware_concurrency());
    int failures = 0;
    for (const char* model : {"identity.onnx", "unet.onnx"})
    {
        try
        {
            benchModel(model, take);
        }
        catch (const std::exception& e)
        {
            std::printf("  failed: %s\n", e.what());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
