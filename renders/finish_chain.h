#pragma once

#include "dsp/progress.h"

#include <vector>

// The finish chain on a mono 48 kHz take: worked at -18 LUFS in 20 s chunks (18 s hop, 2 s
// cross-fades), low end corrected against the input and returned at the input's loudness.
// Inputs shorter than 8192 samples come back unchanged without a report. Progress i / m before
// each chunk, 0.97 before the low-end correction and 1.0 at the end; a false answer (except to
// the last report) returns an empty vector.
std::vector<float> renderFinishChain(const std::vector<float>& input,
                                     const ProgressCallback& progress, bool saturate);

// One chunk through the working gain, resonance suppression, de-essing, the compressor, the
// static EQ, the saturator (when saturate) and noise reduction.
std::vector<double> processFinishChunk(const std::vector<double>& chunk, double workingGain,
                                       bool saturate);
