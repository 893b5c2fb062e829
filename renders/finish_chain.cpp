/*
 * Takes a take through the finish chain: the input is measured and brought to a working loudness,
 * processed in overlapping chunks, joined, corrected in the low end when long enough, and scaled
 * back to its measured loudness. FinishRender carries the state from step to step (gains, joined
 * signal, frame mask, spectrum sums) but checks no order itself; its methods rely on the
 * dependencies that addFinishRenderTasks gives the graph. Chunks share one output buffer through
 * the joiner, which settles the cross-fades between neighbours. The render functions at the end
 * build a FinishRender, run its graph and take the result.
 */
#include "renders/finish_chain.h"

#include "dsp/parallel_for.h"
#include "dsp/sample_bounds.h"
#include "renders/finish_analysis.h"
#include "renders/finish_chunks.h"
#include "renders/low_end_balance.h"
#include "renders/render_graph.h"
#include "renders/resonance_suppression.h"
#include "renders/static_eq.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace
{
constexpr std::size_t shortestProcessed = 8192;
constexpr double workingLoudness = -18.0;
} // namespace

namespace
{
// Both run in place: each sample depends on its own input and on the state.
void compressInPlace(std::vector<double>& x)
{
    // One-pole coefficients per sample: after 480 samples of attack (9600 of release) the distance
    // to a steady target has shrunk to 1/e, about 37 %.
    const double attack = std::exp(-1.0 / 480.0);
    const double release = std::exp(-1.0 / 9600.0);
    // 1 - 1/3, the dB taken off per dB above the threshold: a steady -12 dBFS is 12 dB over, loses
    // 8 dB and leaves at -20 dBFS.
    constexpr double slope = 0.6666666666666667;
    double g = 0.0;
    for (double& v : x)
    {
        const double s = v;
        // The 1e-9 keeps the logarithm finite for a zero sample, which reads as -180 dB and so
        // lands far below the knee with a target of 0.
        const double over = 20.0 * std::log10(std::fabs(s) + 1e-9) + 24.0;
        double target = 0.0;
        // The straight line and the quadratic knee meet without a step: at over = 9 both give -6
        // dB, and at over = -9 the quadratic has come down to 0.
        if (over >= 9.0)
            target = -slope * over;
        else if (over > -9.0)
            target = -slope * (over + 9.0) * (over + 9.0) / 36.0;
        // g and target are gains in dB, at most 0, so g above target means more reduction is due
        // and the fast attack applies; otherwise the gain recovers at the release rate.
        const double c = g > target ? attack : release;
        g = (1.0 - c) * target + c * g;
        v = s * std::pow(10.0, g / 20.0);
    }
}

// Three steps per sample: a first-order shelf lifts the lows (w), a biased tanh shapes them (u),
// and the shelf's inverse takes the lift off again (d). The loop is recursive in both filters, so
// samples must be run in order from the start.
void saturateInPlace(std::vector<double>& x)
{
    // Computed at run time: a folded constant could round tanh differently from the loop's
    // calls, and zero would no longer map to exactly zero.
    volatile double sixHundredths = 0.06;
    const double k = std::sqrt(sixHundredths);
    // tanh at the bias point. Subtracting it below brings silence back to zero although the curve
    // is driven off centre by 0.1.
    const double t0 = std::tanh(0.1 * k);
    // The derivative of tanh(k * (w + 0.1)) at w = 0; dividing by it gives small signals unity
    // gain.
    const double den = (1.0 - t0 * t0) * k;
    // At DC the shelf's gain is (b0 + b1) / (1 - a1) = 0.05168 / 0.02584 = 2, the 6 dB of lift.
    constexpr double b0 = 1.012920836041679;
    constexpr double b1 = -0.9612374918749622;
    constexpr double a1 = 0.9741583279166415;
    double prevIn = 0.0, prevEmphasised = 0.0, prevShaped = 0.0, prevOut = 0.0;
    for (double& v : x)
    {
        const double in = v;
        const double w = b0 * in + b1 * prevIn + a1 * prevEmphasised;
        const double u = (std::tanh(k * (w + 0.1)) - t0) / den;
        // The shelf equation u = b0 * d + b1 * prevOut + a1 * prevShaped solved for d. It undoes
        // the shelf only while it uses the same three coefficients.
        const double d = (u - a1 * prevShaped - b1 * prevOut) / b0;
        prevIn = in;
        prevEmphasised = w;
        prevShaped = u;
        prevOut = d;
        v = d;
    }
}
} // namespace

std::vector<double> applyFinishCompressor(const std::vector<double>& x)
{
    std::vector<double> out(x);
    compressInPlace(out);
    return out;
}

std::vector<double> applyFinishSaturator(const std::vector<double>& x)
{
    std::vector<double> out(x);
    saturateInPlace(out);
    return out;
}

namespace
{
// The six stages on y, which holds the chunk times the working gain; the result comes back in y.
void processScaledChunk(std::vector<double>& y, bool saturate)
{
    // One spectrogram and one matrix serve all four spectral stages, and each stage has read
    // its whole input into the spectrogram before it writes its output: all run in place.
    FinishScratch scratch;
    suppressResonancesInto(y, y, scratch);
    deEssInto(y, y, scratch);
    compressInPlace(y);
    applyStaticEqInto(y, y, scratch);
    if (saturate)
        saturateInPlace(y);
    reduceNoiseInto(y, y, scratch);
}
} // namespace

std::vector<double> processFinishChunk(const std::vector<double>& chunk, double workingGain, bool saturate)
{
    std::vector<double> y(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i)
        y[i] = chunk[i] * workingGain;
    processScaledChunk(y, saturate);
    return y;
}

FinishRender::FinishRender(const std::vector<float>& in, bool sat, FinishChunkPass chunkPass)
    : FinishRender(in, in.size(), sat)
{
    // The delegated constructor leaves pass empty, and runChunk takes an empty pass to mean the
    // built-in stages.
    pass = std::move(chunkPass);
}

FinishRender::FinishRender(const std::vector<float>& in, std::size_t inputLength, bool sat)
    : input(in), saturate(sat), length(inputLength)
{
    passThrough = length < shortestProcessed;
    // Integer division, so the correction needs 16384 samples: 16383 / 2048 is 7 and skips it.
    lowEndRuns = length / 2048 >= 8;
    starts = finishChunkStarts(length);
}

float FinishRender::chunkProgress(std::size_t i) const
{
    return static_cast<float>(i) / static_cast<float>(starts.size());
}

// Rounding down makes each part end where the next begins, so the parts cover the range once. With
// length 10 and 8 parts the starts are 0, 1, 2, 3, 5, 6, 7, 8; below 8 items some parts are empty.
std::uint64_t FinishRender::partStart(std::size_t part, std::size_t parts, std::uint64_t length) const
{
    return length * part / parts;
}

void FinishRender::prepare()
{
    // The chunk starts were laid out in the constructor from the promised length, so an input of
    // another size would not fit them.
    if (input.size() != length)
        throw std::logic_error("finish render input changed length");
    loudness = measureFloatLoudness(input);
    // An input at -24 LUFS is raised by 6 dB, a factor of about 1.995.
    workingGain = std::pow(10.0, (workingLoudness - loudness) / 20.0);
    joinedSignal.assign(input.size(), 0.0);
    // The joiner keeps a raw pointer into joinedSignal, which must not be resized or moved until
    // the joiner is reset.
    joiner.emplace(starts, input.size(), joinedSignal.data());
}

void FinishRender::runChunk(std::size_t i)
{
    const std::uint64_t s = starts[i];
    const std::uint64_t e = finishChunkEnd(starts, i, input.size());
    std::vector<double> processed;
    if (pass)
        processed = pass(std::vector<double>(input.begin() + static_cast<std::ptrdiff_t>(s),
                                             input.begin() + static_cast<std::ptrdiff_t>(e)),
                         workingGain, saturate);
    else
    {
        // As processFinishChunk on the chunk's samples as doubles, without that copy.
        processed.resize(e - s);
        for (std::uint64_t i = s; i < e; ++i)
            processed[i - s] = static_cast<double>(input[i]) * workingGain;
        processScaledChunk(processed, saturate);
    }
    // A supplied pass may return any number of samples, while the joiner reads exactly e - s from
    // a bare pointer.
    if (processed.size() != e - s)
        throw std::logic_error("finish chunk of the wrong length");
    joiner->add(i, processed.data());
}

// Needs the fully joined signal. It also lays out one slot per part, so that the sumSpectrumPart
// tasks can run side by side, each writing only its own slot.
void FinishRender::findLoudFrames()
{
    loudFrames = lowEndFrameMask(input, joinedSignal);
    for (auto& sums : spectrumSums)
        sums.assign(spectrumParts, {});
}

void FinishRender::sumSpectrumPart(bool processed, std::size_t part)
{
    const std::size_t first = static_cast<std::size_t>(partStart(part, spectrumParts, loudFrames.size()));
    const std::size_t last = static_cast<std::size_t>(partStart(part + 1, spectrumParts, loudFrames.size()));
    // The mask keeps its full length and is zero outside this part, so frames keep their positions
    // in the signal and the parts' sums add up to that of the whole mask.
    std::vector<unsigned char> mask(loudFrames.size(), 0);
    std::copy(loudFrames.begin() + static_cast<std::ptrdiff_t>(first),
              loudFrames.begin() + static_cast<std::ptrdiff_t>(last),
              mask.begin() + static_cast<std::ptrdiff_t>(first));
    spectrumSums[processed ? 1 : 0][part] =
        processed ? gatedPowerSpectrum(joinedSignal, mask) : gatedPowerSpectrum(input, mask);
}

void FinishRender::findLowEndGains()
{
    std::vector<double> sums[2];
    for (int s = 0; s < 2; ++s)
    {
        // Parts are added in index order, whichever task finished first, so floating-point
        // rounding cannot vary from run to run.
        sums[s] = spectrumSums[s][0];
        for (std::size_t part = 1; part < spectrumParts; ++part)
            for (std::size_t k = 0; k < sums[s].size(); ++k)
                sums[s][k] += spectrumSums[s][part][k];
        spectrumSums[s] = {};
    }
    lowEndGains = lowEndGainsFromSpectra(std::move(sums[0]), std::move(sums[1]));
    loudFrames = {};
    // A new joiner for the second pass over the same buffer: the old one still has its overlaps
    // marked as held and would take a first arrival for a second.
    joiner.emplace(starts, input.size(), joinedSignal.data());
}

// Works in place because the joiner writes a cross-fade only when both of its chunks have been
// handed in, hence after both were computed.
void FinishRender::correctLowEndChunk(std::size_t i)
{
    const std::vector<double> z = applyLowEndCorrectionChunk(joinedSignal, lowEndGains, i);
    joiner->add(i, z.data());
}

void FinishRender::finish()
{
    // Dropped first, since it points into the buffer that is moved away next.
    joiner.reset();
    const std::vector<double> y = std::move(joinedSignal);
    joinedSignal = {};
    // The gain that returns the render to the input's loudness: an input at -24 and a render at
    // -18 LUFS give -6 dB, about 0.501.
    const double m = std::pow(10.0, (loudness - measureIntegratedLoudness(y)) / 20.0);
    result.resize(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        result[i] = static_cast<float>(y[i] * m);
}

std::vector<float> FinishRender::takeResult()
{
    if (passThrough)
        return input;
    // Moves the samples out, so a processed render can be taken once.
    return std::move(result);
}

std::vector<float> renderFinishRender(FinishRender& render, const ProgressCallback& progress)
{
    if (render.passesThrough())
        return render.takeResult();
    RenderGraph graph;
    addFinishRenderTasks(graph, render, {}, {}, true);
    if (!graph.run(progress))
        return {};
    return render.takeResult();
}

FinishRenderTasks addFinishRenderTasks(RenderGraph& graph, FinishRender& render,
                                       FinishRenderPriorities priorities, std::vector<RenderGraph::Id> after,
                                       bool announceFirst, float scale, float offset)
{
    using Id = RenderGraph::Id;
    FinishRenderTasks ids;
    if (render.passesThrough())
        return ids;
    const std::size_t m = render.chunkCount();
    std::vector<Id> chunkReports(m);
    // With three chunks the reports are 0, 0.333, 0.667, then 0.97 and 1.0; a scale and offset of
    // 0.5 turn 0.97 into 0.985.
    for (std::size_t i = 0; i < m; ++i)
        chunkReports[i] = graph.addReport(scale * render.chunkProgress(i) + offset, true);
    const Id joinReport = graph.addReport(scale * 0.97f + offset, true);
    ids.finalReport = graph.addReport(scale * 1.0f + offset, false);
    // Safe to index: the list of starts always holds at least the 0.
    ids.firstReport = chunkReports[0];

    auto task = [&graph](int priority, std::function<void()> work, std::vector<Id> before,
                         Id gate = RenderGraph::none, Id whenDone = RenderGraph::none)
    {
        RenderGraph::TaskOptions options;
        options.after = std::move(before);
        options.gate = gate;
        options.whenDone = whenDone;
        return graph.addTask(priority, std::move(work), options);
    };
    auto parts = [&](std::size_t count, int priority, const std::function<void(std::size_t)>& work,
                     const std::vector<Id>& before)
    {
        std::vector<Id> list;
        for (std::size_t i = 0; i < count; ++i)
            list.push_back(task(
                priority, [work, i] { work(i); }, before));
        return list;
    };
    // The tasks keep this pointer, so render must stay alive and in place until the graph has run.
    FinishRender* r = &render;

    const Id prepared = task(
        priorities.prepare, [r] { r->prepare(); }, std::move(after));
    std::vector<Id> chunks(m);
    for (std::size_t i = 0; i < m; ++i)
    {
        RenderGraph::TaskOptions options;
        options.after = {prepared};
        options.announce = chunkReports[i];
        options.announceFirst = announceFirst;
        options.group = priorities.chunkGroup;
        chunks[i] = graph.addTask(
            priorities.chunks, [r, i] { r->runChunk(i); }, options);
    }
    // An empty task that gathers all chunks under one id, for the later steps to wait on and for
    // the 0.97 report to follow.
    const Id joined = task(
        priorities.tail, [] {}, chunks, RenderGraph::none, joinReport);

    // A render whose chunks start before their reports may also correct its low end before
    // 0.97 is answered; the answer still decides whether its result is used.
    const Id lowEndGate = announceFirst ? joinReport : RenderGraph::none;
    // The step that finish() waits for: the join, or the corrected chunks when the low end is
    // treated.
    Id last = joined;
    if (render.correctsLowEnd())
    {
        const Id loud = task(
            priorities.tail, [r] { r->findLoudFrames(); }, {joined}, lowEndGate);
        std::vector<Id> spectra = parts(FinishRender::spectrumParts, priorities.tail,
                                        [r](std::size_t p) { r->sumSpectrumPart(false, p); }, {loud});
        const std::vector<Id> processedSpectra =
            parts(FinishRender::spectrumParts, priorities.tail,
                  [r](std::size_t p) { r->sumSpectrumPart(true, p); }, {loud});
        spectra.insert(spectra.end(), processedSpectra.begin(), processedSpectra.end());
        const Id gains = task(
            priorities.tail, [r] { r->findLowEndGains(); }, spectra);
        std::vector<Id> correctedChunks;
        for (std::size_t i = 0; i < m; ++i)
        {
            RenderGraph::TaskOptions options;
            options.after = {gains};
            options.group = priorities.chunkGroup;
            correctedChunks.push_back(graph.addTask(
                priorities.tail, [r, i] { r->correctLowEndChunk(i); }, options));
        }
        last = task(
            priorities.tail, [] {}, correctedChunks);
    }
    // Gated as well, since without a low-end correction this is the first work after the join.
    ids.finished = task(
        priorities.tail, [r] { r->finish(); }, {last}, lowEndGate, ids.finalReport);
    return ids;
}

std::vector<float> renderFinishChainWith(const FinishChunkPass& pass, const std::vector<float>& input,
                                         const ProgressCallback& progress, bool saturate)
{
    // FinishRender only refers to its input; the bounded copy is a temporary that lives until the
    // inner call returns, which covers the whole render.
    if (!isWithinSampleBounds(input))
        return renderFinishChainWith(pass, withinSampleBounds(input), progress, saturate);
    FinishRender render(input, saturate, pass);
    return renderFinishRender(render, progress);
}

std::vector<float> renderFinishChain(const std::vector<float>& input, const ProgressCallback& progress,
                                     bool saturate)
{
    if (!isWithinSampleBounds(input))
        return renderFinishChain(withinSampleBounds(input), progress, saturate);
    FinishRender render(input, saturate);
    return renderFinishRender(render, progress);
}
