#include "renders/take_renders.h"

#include "dsp/fft_convolution.h"
#include "dsp/resampler.h"
#include "renders/finish_chain.h"
#include "renders/mic_model.h"
#include "renders/proximity_eq.h"
#include "renders/render_graph.h"

#include <algorithm>
#include <cstddef>

namespace
{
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

    // Both finish renders, the voicing chain and three of the four conversions run as one
    // graph of tasks on the pool. The mic model and the proximity EQ are sequential; the
    // restored take's finish render needs nothing from them and runs beside them, and the
    // voiced take's chunks start as soon as the voicing is done. The reports keep their order
    // (0.45 of the restored render's progress, then 0.45 plus 0.45 of the voiced render's): the
    // restored render's chunks are announced before they start, the voiced render's once the
    // restored render has reported its end. A false answer leaves four empty renders.
    const std::size_t n = restored48k.size();
    std::vector<float> convolved = convolveFft(restored48k, voicingKernel);
    std::vector<float> voiced(n);
    FinishRender restoredRender(restored48k, true);
    FinishRender voicedRender(voiced, settings == nullptr);
    TakeRenders renders;

    enum Priority
    {
        restoredPrepare,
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

    // The sequential part waits for the first answer, so that a render cancelled at once
    // does not start it.
    RenderGraph::TaskOptions chainOptions;
    chainOptions.gate = restoredTasks.firstReport;
    const RenderGraph::Id chain = graph.addTask(
        voicedChain,
        [&]
        {
            std::vector<float> v =
                settings != nullptr ? applyMicModel(convolved, *settings) : std::move(convolved);
            convolved = {};
            voiced = applyProximityEq(v, proximityAmount);
        },
        chainOptions);

    addFinishRenderTasks(graph, voicedRender, {voicedPrepare, voicedTail, voicedChunks}, {chain}, false,
                         0.45f, 0.45f);

    // Conversions fill idle threads; the finished render's can run while the voiced take is
    // still in the mic model.
    RenderGraph::TaskOptions finishedOptions;
    if (restoredTasks.finished != RenderGraph::none)
        finishedOptions.after = {restoredTasks.finished};
    graph.addTask(
        conversions, [&] { renders.finished = toTakeRate(restoredRender.takeResult(), hostRate, hostLength); },
        finishedOptions);
    graph.addTask(conversions, [&] { renders.restored = toTakeRate(restored48k, hostRate, hostLength); });
    graph.addTask(conversions, [&] { renders.voiced = toTakeRate(voiced, hostRate, hostLength); }, {{chain}});
    if (!graph.run(progress))
        return {};

    // The last conversion has the pool to itself.
    renders.voicedFinished = toTakeRate(voicedRender.takeResult(), hostRate, hostLength);
    progress(1.0f);
    return renders;
}
