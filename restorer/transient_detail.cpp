#include "restorer/transient_detail.h"

#include "restorer/spectral_dynamics.h"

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
    std::vector<double> sum(n, 0.0), weights(n, 0.0);
    for (const TransientDetailChunk& chunk : planTransientDetailChunks(n))
    {
        const auto a = static_cast<std::ptrdiff_t>(chunk.start);
        const auto e = static_cast<std::ptrdiff_t>(chunk.end);
        const std::vector<float> y =
            matchSpectralDynamics(std::vector<float>(dry.begin() + a, dry.begin() + e),
                                  std::vector<float>(wet.begin() + a, wet.begin() + e), amount, 0.08, limitDb,
                                  1500.0, 16000.0, 12.0, 256, 32, 0.5);
        const std::size_t m = chunk.end - chunk.start;
        const bool fadeIn = chunk.start > 0;
        const bool fadeOut = chunk.end < n;
        for (std::size_t i = 0; i < m; ++i)
        {
            const double v = transientDetailWeight(i, m, fadeIn, fadeOut);
            sum[chunk.start + i] += y[i] * v;
            weights[chunk.start + i] += v;
        }
    }

    std::vector<float> result = wet;
    for (std::size_t i = 0; i < n; ++i)
        result[i] = static_cast<float>(sum[i] / std::max(weights[i], 1e-9));
    return result;
}
