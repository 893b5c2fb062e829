#pragma once

#include "dsp/progress.h"
#include "renders/finish_chunks.h"
#include "renders/render_graph.h"

#include <cstdint>
#include <functional>
#include <optional>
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
using FinishChunkPass =
    std::function<std::vector<double>(const std::vector<double>& chunk, double workingGain, bool saturate)>;

// One finish render taken apart, so that its pieces can run beside other work: preparation,
// the chunks, the join (after which 0.97 is reported), the low-end analysis and correction, and
// the return to the input's loudness (after which 1.0 is reported), each step split into
// independent parts where it can be (see addFinishRenderTasks). The input is read at the
// preparation, so it may be filled in after construction, at its final length.
class FinishRender
{
  public:
    // Without a pass the chain's own stages run, on each chunk read straight from the input.
    FinishRender(const std::vector<float>& input, bool saturate, FinishChunkPass pass = {});
    // For an input that is filled in later: it must hold length samples by the preparation.
    FinishRender(const std::vector<float>& input, std::size_t length, bool saturate);

    // Shorter than 8192 samples: nothing to run, takeResult() returns the input unchanged.
    bool passesThrough() const { return passThrough; }
    std::size_t chunkCount() const { return passThrough ? 0 : starts.size(); }
    bool correctsLowEnd() const { return !passThrough && lowEndRuns; }

    // The progress to report before chunk i: i / m in single precision.
    float chunkProgress(std::size_t i) const;

    static constexpr std::size_t spectrumParts = 8;

    // Each chunk, processed or corrected, goes straight into the joined signal; the corrected
    // chunks replace it in place (a chunk reads its span before its neighbours can write there).
    void prepare();
    void runChunk(std::size_t i);
    void findLoudFrames();
    void sumSpectrumPart(bool processed, std::size_t part);
    void findLowEndGains();
    void correctLowEndChunk(std::size_t i);
    void finish();

    // The finished render (after finish(), or at once when passing through).
    std::vector<float> takeResult();

  private:
    std::uint64_t partStart(std::size_t part, std::size_t parts, std::uint64_t length) const;

    const std::vector<float>& input;
    bool saturate;
    FinishChunkPass pass;
    std::size_t length = 0;
    bool passThrough = false;
    bool lowEndRuns = false;
    double loudness = 0.0;
    double workingGain = 1.0;
    std::vector<std::uint64_t> starts;
    std::vector<double> joinedSignal;
    std::optional<FinishChunkJoiner> joiner;
    std::vector<unsigned char> loudFrames;
    std::vector<std::vector<double>> spectrumSums[2];
    std::vector<double> lowEndGains;
    std::vector<float> result;
};

// Every step of render on the pool with its reports; empty when an answer was false.
std::vector<float> renderFinishRender(FinishRender& render, const ProgressCallback& progress);

// The graph ids of one finish render's tasks and reports.
struct FinishRenderTasks
{
    RenderGraph::Id firstReport = RenderGraph::none;
    RenderGraph::Id finalReport = RenderGraph::none;
    RenderGraph::Id finished = RenderGraph::none;
};

// Priorities of a finish render's tasks in a graph: its preparation, the steps after its chunks,
// and its chunks.
struct FinishRenderPriorities
{
    int prepare = 0;
    int tail = 1;
    int chunks = 2;
    int chunkGroup = -1; // the graph group of the chunk tasks (processed and corrected), if any
};

// Adds render's tasks and reports (p = i / m per chunk, 0.97, then 1.0, whose answer is
// ignored; each reported as scale * p + offset in single precision) to graph, the preparation
// after the given tasks. With announceFirst a chunk starts only right after its report and the
// low-end correction only after 0.97 has been answered; otherwise the work may run ahead of the
// reports, which still go out in their turn and still decide the outcome. Nothing is added for a
// render that passes through.
FinishRenderTasks addFinishRenderTasks(RenderGraph& graph, FinishRender& render,
                                       FinishRenderPriorities priorities, std::vector<RenderGraph::Id> after,
                                       bool announceFirst, float scale = 1.0f, float offset = 0.0f);

// renderFinishChain with another chunk stage.
std::vector<float> renderFinishChainWith(const FinishChunkPass& pass, const std::vector<float>& input,
                                         const ProgressCallback& progress, bool saturate);
