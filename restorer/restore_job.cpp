#include "restorer/restore_job.h"

#include "restorer/ambience.h"
#include "restorer/level_envelope.h"
#include "restorer/long_term_spectrum.h"
#include "restorer/low_band.h"
#include "restorer/spectral_dynamics.h"
#include "restorer/transient_detail.h"
#include "dsp/parallel_for.h"
#include "dsp/sample_bounds.h"
#include "dsp/resampler.h"
#include "restorer/vocal_restorer.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace
{
constexpr double jobRate = 48000.0;
constexpr std::uint64_t singleChunkLongest = 1152000;
constexpr std::uint64_t chunkLength = 960000;
constexpr std::uint64_t chunkHop = 864000;
constexpr std::uint64_t fadeLength = 96000;
constexpr float fadeDivisor = 95999.0f;
constexpr float weightFloor = 1e-9f;

// Compared with the float peak in double precision: a take clipped at 0.95f lies below it.
constexpr double declipLeastPeak = 0.95;
constexpr std::ptrdiff_t longestRedrawnRun = 96;

// Cubic through (x0, y0) .. (x3, y3), evaluated at x.
double lagrangeCubic(const double (&xs)[4], const double (&ys)[4], double x)
{
    double sum = 0.0;
    for (int i = 0; i < 4; ++i)
    {
        double term = ys[i];
        for (int j = 0; j < 4; ++j)
            if (j != i)
                term *= (x - xs[j]) / (xs[i] - xs[j]);
        sum += term;
    }
    return sum;
}
} // namespace

std::vector<float> repairClipping(std::vector<float> samples)
{
    std::vector<float>& x = samples;
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::abs(v));
    if (static_cast<double>(peak) < declipLeastPeak)
        return samples;

    const float hi = 0.997f * peak;
    const float tol = 0.0002f * peak;
    const double ceiling = 4.0 * static_cast<double>(peak);
    std::ptrdiff_t u = 2;
    while (u < n - 3)
    {
        if (std::abs(x[u]) < hi || std::abs(x[u + 1] - x[u]) > tol || std::abs(x[u + 2] - x[u]) > tol)
        {
            ++u;
            continue;
        }
        const double sign = x[u] > 0.0f ? 1.0 : -1.0;
        // Every sample of the run is compared with its first one, not with its neighbour.
        std::ptrdiff_t e = u;
        while (e < n - 2 && std::abs(x[e] - x[u]) <= tol)
            ++e;

        if (e - u <= longestRedrawnRun)
        {
            // Anchors are read as they stand now, so a preceding redrawn run can supply them.
            const double xs[4] = {static_cast<double>(u - 2), static_cast<double>(u - 1),
                                  static_cast<double>(e), static_cast<double>(e + 1)};
            const double ys[4] = {x[u - 2], x[u - 1], x[e], x[e + 1]};
            for (std::ptrdiff_t k = u; k < e; ++k)
            {
                const double redrawn = lagrangeCubic(xs, ys, static_cast<double>(k));
                x[k] =
                    static_cast<float>(sign * std::clamp(sign * redrawn, static_cast<double>(hi), ceiling));
            }
        }
        u = e + 1;
    }
    return samples;
}

std::vector<std::uint64_t> planChunks(std::uint64_t length)
{
    std::vector<std::uint64_t> starts{0};
    if (length <= singleChunkLongest)
        return starts;
    for (std::uint64_t s = 0; s + chunkLength < length; s += chunkHop)
        starts.push_back(s + chunkHop);
    return starts;
}

float chunkWeight(std::uint64_t offset, std::uint64_t length, bool fadeIn, bool fadeOut)
{
    float w = 1.0f;
    if (fadeIn && offset < fadeLength)
        w = static_cast<float>(offset) / fadeDivisor;
    if (fadeOut && offset + fadeLength >= length)
        w = std::min(w, static_cast<float>(length - 1 - offset) / fadeDivisor);
    return w;
}

std::optional<std::vector<float>> joinRestoredChunks(const std::vector<float>& dry, const ChunkPass& pass,
                                                     const ProgressCallback& progress, int chunksInFlight)
{
    const std::uint64_t n = dry.size();
    const std::vector<std::uint64_t> starts = planChunks(n);
    const std::size_t count = starts.size();
    auto chunkEnd = [&](std::size_t i) { return i + 1 < count ? starts[i] + chunkLength : n; };

    // The sums are made when the first chunk is done, so the first model run does not wait
    // for this thread to clear them.
    std::vector<float> sum;
    std::vector<float> weights;
    auto accumulate = [&](std::size_t i, const std::vector<float>& restored)
    {
        if (i == 0)
        {
            sum.assign(n, 0.0f);
            weights.assign(n, 0.0f);
        }
        const std::uint64_t a = starts[i];
        const std::uint64_t len = chunkEnd(i) - a;
        if (restored.size() != len)
            throw std::logic_error("model pass returned a chunk of the wrong length");
        const bool fadeIn = a > 0;
        const bool fadeOut = i + 1 < count;
        for (std::uint64_t o = 0; o < len; ++o)
        {
            const float w = chunkWeight(o, len, fadeIn, fadeOut);
            sum[a + o] += w * restored[o];
            weights[a + o] += w;
        }
    };
    auto chunkOf = [&](std::size_t i)
    {
        return std::vector<float>(dry.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                                  dry.begin() + static_cast<std::ptrdiff_t>(chunkEnd(i)));
    };

    // Chunks may be restored ahead on the pool, but they are announced and joined strictly in
    // order, so the sums are formed exactly as one chunk at a time would form them. A chunk
    // that is done is joined only once the next one is on its way, and each task copies its
    // own chunk, so the pool never waits on this thread.
    struct Ahead
    {
        std::size_t index = 0;
        std::vector<float> restored;
        std::optional<PoolTask> task;
    };
    std::deque<std::unique_ptr<Ahead>> running;
    std::unique_ptr<Ahead> done;
    const std::size_t inFlight = static_cast<std::size_t>(std::max(chunksInFlight, 1));
    auto joinDone = [&]
    {
        if (done)
            accumulate(done->index, done->restored);
        done.reset();
    };
    auto waitForOldest = [&]
    {
        running.front()->task->wait();
        joinDone();
        done = std::move(running.front());
        running.pop_front();
    };
    for (std::size_t i = 0; i < count; ++i)
    {
        while (!running.empty() && running.size() >= inFlight)
            waitForOldest();
        const float value = static_cast<float>(i) * 0.85f / static_cast<float>(count) + 0.05f;
        if (!progress(value))
        {
            // A chunk that failed meanwhile reports its error rather than the cancellation.
            for (auto& ahead : running)
                ahead->task->wait();
            return std::nullopt;
        }
        if (inFlight == 1)
        {
            accumulate(i, pass(chunkOf(i)));
            continue;
        }
        auto ahead = std::make_unique<Ahead>();
        ahead->index = i;
        Ahead& slot = *ahead;
        running.push_back(std::move(ahead));
        slot.task.emplace([&pass, &slot, &chunkOf, &chunkEnd, &starts]
                          {
                              slot.restored = pass(chunkOf(slot.index));
                              if (slot.restored.size() != chunkEnd(slot.index) - starts[slot.index])
                                  throw std::logic_error("model pass returned a chunk of the wrong length");
                          });
        joinDone();
    }
    while (!running.empty())
        waitForOldest();
    joinDone();

    const auto divide = [&](std::uint64_t first, std::uint64_t last)
    {
        for (std::uint64_t j = first; j < last; ++j)
            sum[j] /= std::max(weights[j], weightFloor);
    };
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        parallelFor(static_cast<int>(n), 1 << 16, [&](int first, int last) { divide(first, last); });
    else
        divide(0, n);
    return sum;
}

std::vector<float> restoreVocalTakeWith(const ChunkPass& pass, const std::vector<float>& take,
                                        double takeRate, const ProgressCallback& progress,
                                        const TargetCurve& targetCurve, int chunksInFlight)
{
    if (!isWithinSampleBounds(take))
        return restoreVocalTakeWith(pass, withinSampleBounds(take), takeRate, progress, targetCurve,
                                    chunksInFlight);
    // The dry take, de-clipped at the take's own rate, is the reference for every stage.
    const std::vector<float> dry = resampleWindowedSinc(repairClipping(take), takeRate, jobRate);

    std::optional<std::vector<float>> joined = joinRestoredChunks(dry, pass, progress, chunksInFlight);
    if (!joined)
        return {};
    if (!progress(0.92f))
        return {};

    std::vector<float> levelled = matchLevelEnvelope(dry, *joined, 1.0, 0.4, 6.0);
    joined.reset();
    std::vector<float> lowBand = restoreLowBand(dry, levelled, 130.0, 230.0, 18.0);
    levelled = {};
    std::vector<float> spectrum = matchLongTermSpectrum(dry, lowBand, 1.0, 6.0, targetCurve);
    lowBand = {};

    std::vector<float> ambience = restoreAmbience(dry, spectrum, 1.5, -20.0, -40.0);
    spectrum = {};
    std::vector<float> dynamics =
        matchSpectralDynamics(dry, ambience, 1.0, 0.25, 8.0, 150.0, 16000.0, 12.0, 1024, 128, 0.0);
    ambience = {};
    std::vector<float> detail = matchTransientDetail(dry, dynamics, 1.0, 9.0);
    dynamics = {};

    progress(1.0f);
    return detail;
}

std::vector<float> restoreVocalTake(VocalRestorer& restorer, const std::vector<float>& take, double takeRate,
                                    const ProgressCallback& progress, const TargetCurve& targetCurve)
{
    // The pass keeps no state of its own and takes concurrent calls, so the next chunk's pass
    // starts while one is still running.
    const ChunkPass pass = [&restorer](const std::vector<float>& chunk)
    { return restorer.restoreChunk(chunk); };
    return restoreVocalTakeWith(pass, take, takeRate, progress, targetCurve, restoreChunksInFlight);
}
