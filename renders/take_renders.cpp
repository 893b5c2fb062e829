#include "renders/take_renders.h"

#include "dsp/fft_convolution.h"
#include "dsp/parallel_for.h"
#include "dsp/resampler.h"
#include "renders/finish_chain.h"
#include "renders/mic_model.h"
#include "renders/proximity_eq.h"
#include "renders/render_graph.h"

#include <algorithm>
#include <cstddef>

namespace
{
// Segments of convolveFft's output: each starts on one of convolveFft's own block boundaries
// and brings one block of history, so every output sample is formed from the same transforms
// in the same order as in one call over the whole signal.
struct ConvolutionSegments
{
    std::size_t block = 0;
    std::size_t blocks = 0;
    std::size_t count = 0;

    ConvolutionSegments(std::size_t length, std::size_t taps, std::size_t wanted)
    {
        if (length == 0 || taps == 0)
            return;
        std::size_t fftSize = 1;
        while (fftSize < 4 * taps)
            fftSize *= 2;
        block = fftSize - taps + 1;
        blocks = (length + block - 1) / block;
        count = std::min(blocks, wanted);
    }

    void run(const std::vector<float>& x, const std::vector<float>& h, std::size_t s, std::vector<float>& out) const
    {
        const std::size_t first = blocks * s / count * block;
        const std::size_t last = std::min(x.size(), blocks * (s + 1) / count * block);
        const std::size_t from = first == 0 ? 0 : first - block;
        const std::vector<float> piece(x.begin() + static_cast<std::ptrdiff_t>(from),
                                       x.begin() + static_cast<std::ptrdiff_t>(last));
        const std::vector<float> y = convolveFft(piece, h);
        std::copy(y.begin() + static_cast<std::ptrdiff_t>(first - from), y.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(first));
    }
};

std::vector<float> toTakeRate(const std::vector<float>& render, double hostRate, std::size_t hostLength)
{
    std::vector<float> converted = resampleWindowedSinc(render, 48000.0, hostRate);
    converted.resize(hostLength, 0.0f);
    return converted;
}
} // namespace

TakeRenders renderTakeRenders(const std::vector<float>& restored48k, const std::vector<float>& voicingKernel,
                              double hostRate, std::size_t hostLength, ProgressCallback& progress,
                              const MicModelSettings* settings, double proximityAmount)
{
    // An empty take finishes as an empty render, which reads as cancelled.
    if (restored48k.empty())
        return {};

    // Both finish renders, the voicing chain and two of the four conversions run as one
    // graph of tasks on the pool. The mic model and the proximity EQ are sequential; the
    // restored take's finish render needs nothing from them and runs beside them, and the
    // voiced take's chunks start as soon as the voicing is done. The reports keep their order
    // (0.45 of the restored render's progress, then 0.45 plus 0.45 of the voiced render's): the
    // restored render's chunks are announced before they start, the voiced render's once the
    // restored render has reported its end. A false answer leaves four empty renders.
    const std::size_t n = restored48k.size();
    std::vector<float> convolved(n);
    std::vector<float> voiced(n);
    FinishRender restoredRender(restored48k, true);
    FinishRender voicedRender(voiced, settings == nullptr);
    TakeRenders renders;

    enum Priority
    {
        restoredPrepare,
        voicing,
        voicedChain,
        voicedPrepare,
        restoredTail,
        voicedTail,
        restoredChunks,
        voicedChunks,
        conversions,
    };
    RenderGraph graph;
    const FinishRenderTasks restoredTasks = addFinishRenderTasks(
        graph, restoredRender, {restoredPrepare, restoredTail, restoredChunks}, {}, true, 0.45f, 0.0f);

    const ConvolutionSegments segments(n, voicingKernel.size(), 4 * static_cast<std::size_t>(offlineThreadCount()));
    std::vector<RenderGraph::Id> convolution;
    if (segments.count == 0)
        convolved = restored48k;
    for (std::size_t s = 0; s < segments.count; ++s)
        convolution.push_back(graph.addTask(
            voicing, [&, s] { segments.run(restored48k, voicingKernel, s, convolved); }));

    // The sequential part waits for the first answer, so that a render cancelled at once
    // does not start it.
    RenderGraph::TaskOptions chainOptions;
    chainOptions.after = convolution;
    chainOptions.gate = restoredTasks.firstReport;
    const RenderGraph::Id chain = graph.addTask(
        voicedChain,
        [&]
        {
            std::vector<float> v = settings != nullptr ? applyMicModel(convolved, *settings) : std::move(convolved);
            convolved = {};
            voiced = applyProximityEq(v, proximityAmount);
        },
        chainOptions);

    addFinishRenderTasks(graph, voicedRender, {voicedPrepare, voicedTail, voicedChunks}, {chain}, false, 0.45f, 0.45f);

    graph.addTask(conversions, [&] { renders.restored = toTakeRate(restored48k, hostRate, hostLength); });
    graph.addTask(conversions, [&] { renders.voiced = toTakeRate(voiced, hostRate, hostLength); }, {{chain}});
    if (!graph.run(progress))
        return {};

    // The last two conversions have the pool to themselves.
    renders.finished = toTakeRate(restoredRender.takeResult(), hostRate, hostLength);
    renders.voicedFinished = toTakeRate(voicedRender.takeResult(), hostRate, hostLength);
    progress(1.0f);
    return renders;
}
