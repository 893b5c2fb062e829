/*
 * Splits a long signal into overlapping chunks and puts the processed chunks back together with
 * linear cross-fades. The starts, ends and weights are pure functions of the signal length, so
 * both ways of joining agree on the layout: one sums finished chunks over a range, the other,
 * FinishChunkJoiner, takes chunks in any order as they are completed. The joiner writes a chunk's
 * unshared middle at once and a cross-fade when its second chunk arrives.
 */
#include "renders/finish_chunks.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

std::vector<std::uint64_t> finishChunkStarts(std::uint64_t n)
{
    std::vector<std::uint64_t> starts{0};
    // Above the threshold, a 50 s signal gets starts at 0, 18 and 36 s. Another chunk is added
    // only while the last full one ends before n, so the final chunk is longer than the 2 s
    // overlap, and only neighbouring chunks overlap.
    if (n > finishChunkingThreshold)
        while (starts.back() + finishChunkLength < n)
            starts.push_back(starts.back() + finishChunkHop);
    return starts;
}

std::uint64_t finishChunkEnd(const std::vector<std::uint64_t>& starts, std::size_t i, std::uint64_t n)
{
    // The last chunk runs to the end whatever its length, which also covers a signal left in one
    // piece.
    if (i + 1 >= starts.size())
        return n;
    return std::min(starts[i] + finishChunkLength, n);
}

double finishChunkWeight(std::uint64_t o, std::uint64_t len, bool fadeIn, bool fadeOut)
{
    // One less than the fade length, so a ramp includes both 0 and 1. At offset j of an overlap
    // the incoming weight is j / divisor and the outgoing one (divisor - j) / divisor, which sum
    // to 1.
    constexpr double rampDivisor = static_cast<double>(finishCrossFadeLength - 1);
    double weight = 1.0;
    if (fadeIn && o < finishCrossFadeLength)
        weight = static_cast<double>(o) / rampDivisor;
    if (fadeOut && o + finishCrossFadeLength >= len)
        weight = std::min(weight, static_cast<double>(len - 1 - o) / rampDivisor);
    return weight;
}

// out[0] stands for sample begin. The chunks must all be present, one per start, and even those
// outside the range have their size checked.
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
    // Dividing by the summed weights evens out rounding in the ramps; the floor prevents a
    // division by zero.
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

FinishChunkJoiner::FinishChunkJoiner(std::vector<std::uint64_t> chunkStarts, std::uint64_t length, double* target)
    : starts(std::move(chunkStarts)), n(length), out(target),
      overlaps(starts.empty() ? 0 : starts.size() - 1)
{
}

// Both chunks' shares of a cross-fade, summed in chunk order as the whole join sums them.
void FinishChunkJoiner::fade(std::size_t overlap, const double* left, const double* right) const
{
    const std::size_t i = overlap;
    const std::uint64_t s0 = starts[i], e0 = finishChunkEnd(starts, i, n);
    const std::uint64_t s1 = starts[i + 1], e1 = finishChunkEnd(starts, i + 1, n);
    // left and right both begin at the overlap's first sample, s1, while the weights need offsets
    // from each chunk's own start.
    for (std::uint64_t t = s1; t < e0; ++t)
    {
        const double w0 = finishChunkWeight(t - s0, e0 - s0, s0 > 0, e0 < n);
        const double w1 = finishChunkWeight(t - s1, e1 - s1, true, e1 < n);
        double sum = 0.0, weight = 0.0;
        sum += w0 * left[t - s1];
        weight += w0;
        sum += w1 * right[t - s1];
        weight += w1;
        out[t] = sum / std::max(weight, 1e-9);
    }
}

// Each chunk must be added exactly once per joiner, from any thread. z is needed only during the
// call, because a share that has to wait is copied.
void FinishChunkJoiner::add(std::size_t i, const double* z)
{
    const std::uint64_t s = starts[i];
    const std::uint64_t e = finishChunkEnd(starts, i, n);
    const std::uint64_t len = e - s;
    const bool fadeIn = s > 0;
    const bool fadeOut = e < n;
    // From the previous chunk's end to the next one's start no other chunk writes, so this stretch
    // needs no lock.
    const std::uint64_t alone0 = i > 0 ? finishChunkEnd(starts, i - 1, n) : s;
    const std::uint64_t alone1 = i + 1 < starts.size() ? starts[i + 1] : e;
    for (std::uint64_t t = alone0; t < alone1; ++t)
    {
        const double w = finishChunkWeight(t - s, len, fadeIn, fadeOut);
        double sum = 0.0, weight = 0.0;
        sum += w * z[t - s];
        weight += w;
        out[t] = sum / std::max(weight, 1e-9);
    }

    // The cross-fades on either side: the first of the two chunks leaves its share, the second
    // joins them.
    auto meet = [&](std::size_t overlap, std::uint64_t from, std::uint64_t to)
    {
        const double* mine = z + (from - s);
        std::vector<double> other;
        {
            // The lock covers only the handover. The second arrival then fades outside it, being
            // the only one left to write that overlap.
            const std::lock_guard<std::mutex> guard(lock);
            Overlap& o = overlaps[overlap];
            if (!o.held)
            {
                o.first.assign(mine, mine + (to - from));
                o.from = i;
                o.held = true;
                return;
            }
            other = std::move(o.first);
            o.first = {};
        }
        // Overlap number i lies between chunks i and i + 1, so equality means this chunk is the
        // left, outgoing side.
        if (i == overlap)
            fade(overlap, mine, other.data());
        else
            fade(overlap, other.data(), mine);
    };
    if (i > 0)
        meet(i - 1, s, alone0);
    if (i + 1 < starts.size())
        meet(i, alone1, e);
}
