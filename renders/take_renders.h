#pragma once

#include "dsp/progress.h"
#include "renders/mic_model_settings.h"

#include <cstddef>
#include <vector>

// The four playback variants of one take, all at the take's rate and length, or all empty
// (cancelled, or an empty take).
struct TakeRenders
{
    std::vector<float> restored;
    std::vector<float> voiced;
    std::vector<float> finished;
    std::vector<float> voicedFinished;
};

// Renders a restored 48 kHz take: voiced = voicing kernel, then the mic model when settings is
// not null, then the proximity EQ; finished and voicedFinished = the finish chain on the
// restored and on the voiced take (the latter saturated only without a mic model). All four
// come back resampled to hostRate and cut or zero-padded to hostLength. Progress runs 0 to
// 0.45 over the first finish render, 0.45 to 0.9 over the second, then 1.0; a false answer
// during either finish render returns four empty vectors.
TakeRenders renderTakeRenders(const std::vector<float>& restored48k, const std::vector<float>& voicingKernel,
                              double hostRate, std::size_t hostLength, ProgressCallback& progress,
                              const MicModelSettings* settings, double proximityAmount);
