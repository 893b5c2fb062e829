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
std::vector<float> toTakeRate(const std::vector<float>& render, double hostRate, std::size_t hostLength)
{
    std::vector<float> converted = resampleWindowedSinc(render, 48000.0, hostRate);
    converted.resize(hostLength, 0.0f);
    return converted;
}

// The conversion of one render to the take's rate in parts that can run side by side. Output
// sample k sits on input position k / r (r = hostRate / 48000); when some period of q input
// samples holds a whole number of output samples, a part that starts on a multiple of q is the
// resampling of a slice that starts there too, plus a margin on either side far wider than the
// resampler's kernel. Any other rate is converted in one part.
class TakeRateConversion
{
  public:
    TakeRateConversion(std::size_t inputLength, double hostRate, std::size_t hostLength,
                       std::size_t wantedParts)
        : n(inputLength), rate(hostRate), length(hostLength)
    {
        const double r = hostRate / 48000.0;
        if (std::abs(hostRate - 48000.0) < 1e-6 || n == 0)
            return;
        for (std::size_t period = 1; period <= 4800; ++period)
        {
            const double outputs = static_cast<double>(period) * r;
            if (std::abs(outputs - std::round(outputs)) < 1e-9 && outputs >= 1.0)
            {
                q = period;
                outputsPerPeriod = static_cast<std::size_t>(std::llround(outputs));
                break;
            }
        }
        if (q == 0)
            return;
        // Wider when going down, where the kernel widens with the rate's ratio.
        const std::size_t wanted =
            marginSamples + static_cast<std::size_t>(std::ceil(64.0 / std::min(r, 1.0)));
        margin = (wanted + q - 1) / q * q;
        total = static_cast<std::size_t>(std::llround(static_cast<double>(n) * r));
        const std::size_t periods = n / q;
        parts = std::max<std::size_t>(1, std::min(wantedParts, periods / (2 * margin / q + 1)));
        for (std::size_t p = 0; p <= parts; ++p)
            starts.push_back(p == parts ? n : periods * p / parts * q);
    }

    std::size_t partCount() const { return parts; }

    // Part p of the conversion of render into out, which holds hostLength samples.
    void run(std::size_t p, const std::vector<float>& render, std::vector<float>& out) const
    {
        if (q == 0)
        {
            out = toTakeRate(render, rate, length);
            return;
        }
        const std::size_t a = starts[p];
        const std::size_t e = starts[p + 1];
        const std::size_t from = a > margin ? a - margin : 0;
        const std::size_t to = std::min(n, e + margin);
        const std::vector<float> slice(render.begin() + static_cast<std::ptrdiff_t>(from),
                                       render.begin() + static_cast<std::ptrdiff_t>(to));
        const std::vector<float> converted = resampleWindowedSinc(slice, 48000.0, rate);
        const std::size_t offset = from / q * outputsPerPeriod;
        const std::size_t first = a / q * outputsPerPeriod;
        const std::size_t last = std::min(length, p + 1 == parts ? total : e / q * outputsPerPeriod);
        for (std::size_t k = first; k < last; ++k)
            out[k] = converted[k - offset];
    }

  private:
    static constexpr std::size_t marginSamples = 4096;

    std::size_t n;
    double rate;
    std::size_t length;
    std::size_t q = 0;
    std::size_t outputsPerPeriod = 0;
    std::size_t margin = 0;
    std::size_t total = 0;
    std::size_t parts = 1;
    std::vector<std::size_t> starts;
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
        graph, voicedRender, {voicedPrepare, voicedTail, voicedChunks}, {chain}, false, 0.45f, 0.45f);

    // The conversions run in parts: those of the restored and voiced takes and of the finished
    // render fill idle threads, the voiced finished render's comes first once it is ready.
    const std::size_t parts = 2 * static_cast<std::size_t>(offlineThreadCount());
    const TakeRateConversion conversion(n, hostRate, hostLength, parts);
    for (std::vector<float>* out :
         {&renders.restored, &renders.voiced, &renders.finished, &renders.voicedFinished})
        out->assign(hostLength, 0.0f);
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
    for (std::size_t p = 0; p < conversion.partCount(); ++p)
    {
        graph.addTask(restoredPrepare, [&, p] { conversion.run(p, voicedFinished, renders.voicedFinished); },
                      {{voicedFinishedTaken}});
        graph.addTask(conversions, [&, p] { conversion.run(p, finished, renders.finished); },
                      {{finishedTaken}});
        graph.addTask(conversions, [&, p] { conversion.run(p, restored48k, renders.restored); });
        graph.addTask(conversions, [&, p] { conversion.run(p, voiced, renders.voiced); }, {{chain}});
    }

    if (!graph.run(progress))
        return {};

    progress(1.0f);
    return renders;
}
