#include "restorer/transient_detail.h"

#include "restorer/spectral_dynamics.h"

#include "dsp/parallel_for.h"

#include <algorithm>

namespace
{
constexpr std::size_t shortestLength = 4096;
constexpr std::size_t chunkLength = 1440000;
constexpr std::size_t overlap = 48000;
constexpr double fadeLength = 48000.0;
} // namespace

std::vector<TransientDetailChunk> planTransientDetailChunks(std::size_t length)
{
    std::vector<TransientDetailChunk> chunks;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = std::min(start + chunkLength, length);
        chunks.push_back({start, end});
        if (end >= length)
            return chunks;
        start = end - overlap;
    }
}

double transientDetailWeight(std::size_t i, std::size_t length, bool fadeIn, bool fadeOut)
{
    double v = 1.0;
    if (fadeIn)
        v = std::min(static_cast<double>(i) / fadeLength, 1.0);
    if (fadeOut)
        v = std::min(v, static_cast<double>(length - 1 - i) / fadeLength);
    return v;
}

std::vector<float> matchTransientDetail(const std::vector<float>& dry, const std::vector<float>& wet,
                                        double amount, double limitDb)
{
    const std::size_t n = std::min(dry.size(), wet.size());
    if (n < shortestLength)
        return wet;

    // One chunk at a time keeps the working data bounded; each chunk runs on several threads.
    // A sample is the weighted sum of the chunks over it divided by their summed weight; only
    // the overlaps have two chunks, so only an overlap's first share is held until the next
    // chunk comes, and every other sample is written at once.
    std::vector<float> result = wet;
    std::vector<double> heldSum(overlap), heldWeight(overlap), nextSum(overlap), nextWeight(overlap);
    std::vector<float> y(std::min(n, chunkLength)); // one chunk's detailed samples
    for (const TransientDetailChunk& chunk : planTransientDetailChunks(n))
    {
        const std::size_t m = chunk.end - chunk.start;
        matchSpectralDynamicsInto(dry.data() + chunk.start, wet.data() + chunk.start, m, amount, 0.08,
                                  limitDb, 1500.0, 16000.0, 12.0, 256, 32, 0.5, y.data());
        const bool fadeIn = chunk.start > 0;
        const bool fadeOut = chunk.end < n;
        // Chunks past the first start with the overlap they share with the one before; chunks
        // before the last end with the overlap they share with the one after.
        const std::size_t sharedBefore = fadeIn ? overlap : 0;
        const std::size_t sharedAfter = fadeOut ? m - overlap : m;
        parallelFor(static_cast<int>(m), 65536,
                    [&](int begin, int end)
                    {
                        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i)
                        {
                            const double v = transientDetailWeight(i, m, fadeIn, fadeOut);
                            if (i < sharedBefore)
                                result[chunk.start + i] = static_cast<float>(
                                    (heldSum[i] + y[i] * v) / std::max(heldWeight[i] + v, 1e-9));
                            else if (i >= sharedAfter)
                            {
                                nextSum[i - sharedAfter] = 0.0 + y[i] * v;
                                nextWeight[i - sharedAfter] = 0.0 + v;
                            }
                            else
                                result[chunk.start + i] =
                                    static_cast<float>((0.0 + y[i] * v) / std::max(0.0 + v, 1e-9));
                        }
                    });
        std::swap(heldSum, nextSum);
        std::swap(heldWeight, nextWeight);
    }
    return result;
}
