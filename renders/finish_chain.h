#pragma once

#include "dsp/progress.h"

#include <cstdint>
#include <functional>
#include <vector>

// The finish chain on a mono 48 kHz take: worked at -18 LUFS in 20 s chunks (18 s hop, 2 s
// cross-fades), low end corrected against the input and returned at the input's loudness.
// Inputs shorter than 8192 samples come back unchanged without a report. Progress i / m before
// chunk i of m, 0.97 before the low-end correction and 1.0 at the end; a false answer (except
// to the last report) returns an empty vector at once.
std::vector<float> renderFinishChain(const std::vector<float>& input, const ProgressCallback& progress,
                                     bool saturate);

// One chunk through the working gain, resonance suppression, de-essing, the compressor, the
// static EQ, the saturator (when saturate) and noise reduction.
std::vector<double> processFinishChunk(const std::vector<double>& chunk, double workingGain, bool saturate);

// 3:1 above -24 dBFS with an 18 dB soft knee on the instantaneous magnitude; 10 ms attack,
// 200 ms release in the dB domain; state from 0.
std::vector<double> applyFinishCompressor(const std::vector<double>& x);

// Biased tanh between a low-shelf pre-emphasis (+6 dB at DC) and its exact inverse: zero stays
// zero, slope 1 at zero, positive peaks squeezed harder. State from 0.
std::vector<double> applyFinishSaturator(const std::vector<double>& x);

// Anything with processFinishChunk's form; lets the chain run with a stand-in chunk stage.
using FinishChunkPass = std::function<std::vector<double>(const std::vector<double>& chunk, double workingGain,
                                                          bool saturate)>;

// One finish render taken apart, so that its chunks can run beside other work: prepare, run
// every chunk (independently, any order, any thread), then complete.
class FinishRender
{
public:
    FinishRender(const std::vector<float>& input, bool saturate, FinishChunkPass pass = processFinishChunk);

    // Shorter than 8192 samples: no chunks, complete() returns the input unchanged.
    bool passesThrough() const { return passThrough; }
    std::size_t chunkCount() const { return passThrough ? 0 : starts.size(); }

    // The progress to report before chunk i: i / m in single precision.
    float chunkProgress(std::size_t i) const;

    // Processes chunk i and keeps its result.
    void runChunk(std::size_t i);

    // Joins the chunks, reports 0.97 (false: returns empty), corrects the low end, returns to
    // the input's loudness and reports 1.0.
    std::vector<float> complete(const ProgressCallback& progress);

private:
    const std::vector<float>& input;
    bool saturate;
    FinishChunkPass pass;
    bool passThrough = false;
    std::vector<double> x;
    double loudness = 0.0;
    double workingGain = 1.0;
    std::vector<std::uint64_t> starts;
    std::vector<std::vector<double>> processed;
};

// Runs every chunk of render on the offline pool, each announced through progress (from a pool
// thread, one at a time, in chunk order) before it starts, and sideWork, when given, beside
// them, started right after the first announcement. False when an announcement was answered
// false: no further chunk starts, and side work already started still completes.
bool runFinishChunks(FinishRender& render, const ProgressCallback& progress, const std::function<void()>& sideWork);

// renderFinishChain with another chunk stage.
std::vector<float> renderFinishChainWith(const FinishChunkPass& pass, const std::vector<float>& input,
                                         const ProgressCallback& progress, bool saturate);
