#include "renders/take_renders.h"

#include "dsp/fft_convolution.h"
#include "dsp/parallel_for.h"
#include "dsp/resampler.h"
#include "renders/finish_chain.h"
#include "renders/mic_model.h"
#include "renders/proximity_eq.h"

#include <algorithm>
#include <cstddef>

namespace
{
// convolveFft over segments on the pool. Each segment starts on one of convolveFft's own block
// boundaries and brings one block of history, so every output sample is formed from the same
// transforms in the same order as in one call over the whole signal.
std::vector<float> convolveInSegments(const std::vector<float>& x, const std::vector<float>& h)
{
    if (x.empty() || h.empty())
        return x;
    std::size_t fftSize = 1;
    while (fftSize < 4 * h.size())
        fftSize *= 2;
    const std::size_t block = fftSize - h.size() + 1;
    const std::size_t blocks = (x.size() + block - 1) / block;
    const std::size_t segments = std::min<std::size_t>(blocks, 4 * static_cast<std::size_t>(offlineThreadCount()));
    if (segments <= 1)
        return convolveFft(x, h);

    std::vector<float> out(x.size());
    parallelFor(static_cast<int>(segments), 1,
                [&](int begin, int end)
                {
                    for (int s = begin; s < end; ++s)
                    {
                        const std::size_t first = blocks * static_cast<std::size_t>(s) / segments * block;
                        const std::size_t last =
                            std::min(x.size(), blocks * static_cast<std::size_t>(s + 1) / segments * block);
                        const std::size_t from = first == 0 ? 0 : first - block;
                        const std::vector<float> piece(x.begin() + static_cast<std::ptrdiff_t>(from),
                                                       x.begin() + static_cast<std::ptrdiff_t>(last));
                        const std::vector<float> y = convolveFft(piece, h);
                        std::copy(y.begin() + static_cast<std::ptrdiff_t>(first - from), y.end(),
                                  out.begin() + static_cast<std::ptrdiff_t>(first));
                    }
                });
    return out;
}

// The caller's progress scaled into one finish render's share: 0.45 p, plus 0.45 for the
// second render; the caller's answer is passed back unchanged.
struct FinishProgress
{
    ProgressCallback& progress;
    float offset;
    bool operator()(float p) const { return progress(0.45f * p + offset); }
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
    std::vector<float> voiced = convolveInSegments(restored48k, voicingKernel);

    // The rest of the voicing chain is sequential: it runs beside the chunks of the restored
    // take's finish render, which needs nothing from it.
    const ProgressCallback restoredProgress = FinishProgress{progress, 0.0f};
    FinishRender restoredRender(restored48k, true);
    const bool restoredRan = runFinishChunks(restoredRender, restoredProgress,
                                             [&]
                                             {
                                                 if (settings != nullptr)
                                                     voiced = applyMicModel(voiced, *settings);
                                                 voiced = applyProximityEq(voiced, proximityAmount);
                                             });
    if (!restoredRan)
        return {};
    std::vector<float> finished = restoredRender.complete(restoredProgress);
    if (finished.empty())
        return {};

    const ProgressCallback voicedProgress = FinishProgress{progress, 0.45f};
    std::vector<float> voicedFinished = renderFinishChain(voiced, voicedProgress, settings == nullptr);
    if (voicedFinished.empty())
        return {};

    TakeRenders renders;
    renders.restored = toTakeRate(restored48k, hostRate, hostLength);
    renders.voiced = toTakeRate(voiced, hostRate, hostLength);
    voiced = {};
    renders.finished = toTakeRate(finished, hostRate, hostLength);
    finished = {};
    renders.voicedFinished = toTakeRate(voicedFinished, hostRate, hostLength);
    progress(1.0f);
    return renders;
}
