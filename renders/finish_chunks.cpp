#include "renders/finish_chunks.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

std::vector<std::uint64_t> finishChunkStarts(std::uint64_t n)
{
    std::vector<std::uint64_t> starts{0};
    if (n > finishChunkingThreshold)
        while (starts.back() + finishChunkLength < n)
            starts.push_back(starts.back() + finishChunkHop);
    return starts;
}

std::uint64_t finishChunkEnd(const std::vector<std::uint64_t>& starts, std::size_t i, std::uint64_t n)
{
    if (i + 1 >= starts.size())
        return n;
    return std::min(starts[i] + finishChunkLength, n);
}

double finishChunkWeight(std::uint64_t o, std::uint64_t len, bool fadeIn, bool fadeOut)
{
    constexpr double rampDivisor = static_cast<double>(finishCrossFadeLength - 1);
    double weight = 1.0;
    if (fadeIn && o < finishCrossFadeLength)
        weight = static_cast<double>(o) / rampDivisor;
    if (fadeOut && o + finishCrossFadeLength >= len)
        weight = std::min(weight, static_cast<double>(len - 1 - o) / rampDivisor);
    return weight;
}

void joinFinishChunksRange(const std::vector<std::vector<double>>& chunks,
                           const std::vector<std::uint64_t>& starts, std::uint64_t n, std::uint64_t begin,
                           std::uint64_t end, double* out)
{
    if (end <= begin)
        return;
    std::vector<double> weights(end - begin, 0.0);
    std::fill(out, out + (end - begin), 0.0);
    for (std::size_t i = 0; i < starts.size(); ++i)
    {
        const std::uint64_t s = starts[i];
        const std::uint64_t e = finishChunkEnd(starts, i, n);
        const std::uint64_t len = e - s;
        if (chunks[i].size() != len)
            throw std::logic_error("finish chunk of the wrong length");
        const std::uint64_t from = std::max(s, begin);
        const std::uint64_t to = std::min(e, end);
        const bool fadeIn = s > 0;
        const bool fadeOut = e < n;
        for (std::uint64_t t = from; t < to; ++t)
        {
            const std::uint64_t o = t - s;
            const double w = finishChunkWeight(o, len, fadeIn, fadeOut);
            out[t - begin] += w * chunks[i][o];
            weights[t - begin] += w;
        }
    }
    for (std::uint64_t t = begin; t < end; ++t)
        out[t - begin] /= std::max(weights[t - begin], 1e-9);
}

std::vector<double> joinFinishChunks(const std::vector<std::vector<double>>& chunks,
                                     const std::vector<std::uint64_t>& starts, std::uint64_t n)
{
    std::vector<double> joined(n);
    joinFinishChunksRange(chunks, starts, n, 0, n, joined.data());
    return joined;
}
