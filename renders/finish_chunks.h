#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Chunking of the finish chain and its low-end correction: 20 s chunks on an 18 s hop with
// 2 s linear cross-fades at 48 kHz; inputs of up to 24 s are one chunk.
constexpr std::uint64_t finishChunkLength = 960000;
constexpr std::uint64_t finishChunkHop = 864000;
constexpr std::uint64_t finishChunkingThreshold = 1152000;
constexpr std::uint64_t finishCrossFadeLength = 96000;

// Chunk starts for a signal of n samples: 0, then one hop further while the latest chunk
// ends before n.
std::vector<std::uint64_t> finishChunkStarts(std::uint64_t n);

// End (exclusive) of chunk i of the plan: n for the last chunk, else start + 960000 capped at n.
std::uint64_t finishChunkEnd(const std::vector<std::uint64_t>& starts, std::size_t i, std::uint64_t n);

// Cross-fade weight at offset o of a chunk of len samples that fades in (not the first chunk)
// and/or out (not reaching the end). Neighbouring weights add up to exactly 1.
double finishChunkWeight(std::uint64_t o, std::uint64_t len, bool fadeIn, bool fadeOut);

// Overlap-adds processed chunks (chunk i covering the plan's [start, end)) with the weights
// above, in chunk order, and divides by the weight sum (floored at 1e-9).
std::vector<double> joinFinishChunks(const std::vector<std::vector<double>>& chunks,
                                     const std::vector<std::uint64_t>& starts, std::uint64_t n);

// Samples [begin, end) of joinFinishChunks, written to out[0, end - begin); identical to the
// whole join, so ranges can be joined side by side.
void joinFinishChunksRange(const std::vector<std::vector<double>>& chunks,
                           const std::vector<std::uint64_t>& starts, std::uint64_t n, std::uint64_t begin,
                           std::uint64_t end, double* out);

// Joins processed chunks into out (n samples) as they arrive, in any order and from any thread,
// with joinFinishChunks' values bit for bit: what one chunk covers alone is written when that
// chunk arrives, a cross-fade once both of its chunks have. Only the first arrival's share of
// each cross-fade is kept meanwhile. A chunk's own span of out is written only by it and by the
// cross-fades it takes part in, so a chunk may read its span of out (its input) before it
// arrives.
class FinishChunkJoiner
{
  public:
    FinishChunkJoiner() = default;
    FinishChunkJoiner(std::vector<std::uint64_t> starts, std::uint64_t n, double* out);

    // Chunk i's processed samples, of its length in the plan.
    void add(std::size_t i, const double* z);

  private:
    struct Overlap
    {
        std::vector<double> first; // the earlier arrival's samples over the cross-fade
        std::size_t from = 0;      // which chunk they are from
        bool held = false;
    };
    void fade(std::size_t overlap, const double* left, const double* right) const;

    std::vector<std::uint64_t> starts;
    std::uint64_t n = 0;
    double* out = nullptr;
    std::vector<Overlap> overlaps; // between chunk i and i + 1
    std::mutex lock;
};
