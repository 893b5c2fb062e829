#include "renders/take_renders.h"

#include "dsp/fft_convolution.h"
#include "dsp/parallel_for.h"
#include "dsp/sample_bounds.h"
#include "dsp/resampler.h"
#include "renders/finish_chain.h"
#include "renders/mic_model.h"
#include "renders/proximity_eq.h"
#include "renders/render_graph.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace
{
// The conversion of one render to the take's rate and length in parts that run side by side:
// part p writes its share of the converted samples (each exactly as the whole conversion gives
// it); past the converted length the render stays zero.
class TakeRateConversion
{
  public:
    TakeRateConversion(std::size_t inputLength, double hostRate, std::size_t hostLength, std::size_t parts)
        : rate(hostRate),
          converted(std::min(hostLength, resampledLength(inputLength, 48000.0, hostRate))),
          parts(std::max<std::size_t>(1, std::min(parts, converted / minimumPart)))
    {
    }

    std::size_t partCount() const { return parts; }

    void run(std::size_t p, const std::vector<float>& render, std::vector<float>& out) const
    {
        const std::size_t first = converted * p / parts;
        const std::size_t last = converted * (p + 1) / parts;
        resampleWindowedSincRange(render, 48000.0, rate, first, last, out.data() + first);
    }

  private:
    static constexpr std::size_t minimumPart = 1 << 16;
    double rate;
    std::size_t converted;
    std::size_t parts;
};
} // namespace

TakeRenders renderTakeRenders(const std::vector<float>& restored48k, const std::vector<float>& voicingKernel,
                              double hostRate, std::size_t hostLength, ProgressCallback& progress,
                              const MicModelSettings* settings, double proximityAmount)
{
    if (!isWithinSampleBounds(restored48k))
        return renderTakeRenders(withinSampleBounds(restored48k), voicingKernel, hostRate, hostLength, progress,
                                 settings, proximityAmount);
    // An empty take finishes as an empty render, which reads as cancelled.
    if (restored48k.empty())
        return {};

    // Both finish renders, the voicing chain and the four conversions run as one
    // graph of tasks on the pool. The mic model and the proximity EQ are sequential; the
    // restored take's finish render needs nothing from them and runs beside them, and the
    // voiced take's chunks start as soon as the voicing is done. The reports keep their order
    // (0.45 of the restored render's progress, then 0.45 plus 0.45 of the voiced render's): the
    // restored render's chunks are announced before they start, the voiced render's once the
    // restored render has reported its end. A false answer leaves four empty renders.
    const std::size_t n = restored48k.size();
    std::vector<float> convolved = convolveFft(restored48k, voicingKernel);
    std::vector<float> voiced;
    FinishRender restoredRender(restored48k, true);
    FinishRender voicedRender(voiced, n, settings == nullptr);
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
    // Each chunk in flight holds its spectrogram and a matrix (about 54 MB for 20 s): a few
    // threads fewer than the budget work on chunks at once, the others on the rest.
    RenderGraph graph;
    constexpr int chunkGroup = 0;
    graph.setGroupLimit(chunkGroup, std::max(2, offlineThreadCount() - 2));
    const FinishRenderTasks restoredTasks = addFinishRenderTasks(
        graph, restoredRender, {restoredPrepare, restoredTail, restoredChunks, chunkGroup}, {}, true, 0.45f,
        0.0f);

    // The sequential part starts at once: it is the longest road through the graph. (Like the
    // voicing steps of a one-thread render, it is not cut short by a false answer.)
    const RenderGraph::Id chain = graph.addTask(
        voicedChain,
        [&]
        {
            std::vector<float> v =
                settings != nullptr ? applyMicModel(convolved, *settings) : std::move(convolved);
            convolved = {};
            voiced = applyProximityEq(v, proximityAmount);
        },
        RenderGraph::TaskOptions{});

    const FinishRenderTasks voicedTasks = addFinishRenderTasks(
        graph, voicedRender, {voicedPrepare, voicedTail, voicedChunks, chunkGroup}, {chain}, false, 0.45f, 0.45f);

    // The conversions run in parts: those of the restored and voiced takes and of the finished
    // render fill idle threads, the voiced finished render's comes first once it is ready. Each
    // render at the take's rate is allocated when its conversion starts, and each intermediate
    // is freed once nothing reads it any more.
    const std::size_t parts = 2 * static_cast<std::size_t>(offlineThreadCount());
    const TakeRateConversion conversion(n, hostRate, hostLength, parts);
    std::vector<float> finished;
    std::vector<float> voicedFinished;
    const RenderGraph::Id finishedTaken = graph.addTask(
        conversions, [&] { finished = restoredRender.takeResult(); },
        {restoredTasks.finished == RenderGraph::none ? std::vector<RenderGraph::Id>{}
                                                     : std::vector<RenderGraph::Id>{restoredTasks.finished}});
    const RenderGraph::Id voicedFinishedTaken = graph.addTask(
        restoredPrepare, [&] { voicedFinished = voicedRender.takeResult(); },
        {voicedTasks.finished == RenderGraph::none ? std::vector<RenderGraph::Id>{chain}
                                                   : std::vector<RenderGraph::Id>{voicedTasks.finished}});
    auto convert = [&](int priority, const std::vector<float>& source, std::vector<float>& out,
                       RenderGraph::Id ready)
    {
        std::vector<RenderGraph::Id> after;
        if (ready != RenderGraph::none)
            after.push_back(ready);
        const RenderGraph::Id allocated = graph.addTask(
            priority, [&out, hostLength] { out.assign(hostLength, 0.0f); }, {after});
        std::vector<RenderGraph::Id> partIds;
        for (std::size_t p = 0; p < conversion.partCount(); ++p)
            partIds.push_back(graph.addTask(
                priority, [&conversion, &source, &out, p] { conversion.run(p, source, out); }, {{allocated}}));
        return partIds;
    };
    std::vector<RenderGraph::Id> voicedFinishedParts =
        convert(restoredPrepare, voicedFinished, renders.voicedFinished, voicedFinishedTaken);
    std::vector<RenderGraph::Id> finishedParts = convert(conversions, finished, renders.finished, finishedTaken);
    convert(conversions, restored48k, renders.restored, RenderGraph::none);
    std::vector<RenderGraph::Id> voicedParts = convert(conversions, voiced, renders.voiced, chain);
    graph.addTask(
        restoredPrepare, [&] { voicedFinished = {}; }, {voicedFinishedParts});
    graph.addTask(
        restoredPrepare, [&] { finished = {}; }, {finishedParts});
    voicedParts.push_back(voicedFinishedTaken);
    graph.addTask(
        restoredPrepare, [&] { voiced = {}; }, {voicedParts});

    if (!graph.run(progress))
        return {};

    progress(1.0f);
    return renders;
}
