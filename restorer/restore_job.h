#pragma once

#include "restorer/long_term_spectrum.h"
#include "restorer/progress.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class VocalRestorer;

// Redraws peaks clipped flat (runs of 3 to 96 samples within 0.0002 x peak of their first
// sample, at or above 0.997 x peak) with a cubic through the two samples on each side,
// kept between the clip level and 4 x peak on the run's side. Takes whose peak is below
// 0.95 come back unchanged. The result has the input's length.
std::vector<float> repairClipping(std::vector<float> samples);

// Start positions of the model-pass chunks over a take of `length` samples at 48 kHz: one
// chunk up to 24 s, otherwise 20 s chunks every 18 s, the last running to the end.
std::vector<std::uint64_t> planChunks(std::uint64_t length);

// Weight of offset o in a chunk of `length` samples: a 2 s linear fade-in when fadeIn, a
// 2 s fade-out when fadeOut, 1 elsewhere.
float chunkWeight(std::uint64_t offset, std::uint64_t length, bool fadeIn, bool fadeOut);

// Restores one 48 kHz chunk and returns exactly as many samples.
using ChunkPass = std::function<std::vector<float>(const std::vector<float>&)>;

// Runs the chunk pass over the chunk plan of dry and joins the chunks with linear
// cross-fades in single precision. Progress 0.05 + 0.85 i / N is reported, in order,
// before chunk i starts; a false answer stops the loop and gives no value, unless a chunk
// already running fails, whose error then passes through. Up to
// chunksInFlight chunks run at once, as tasks on the offline pool (the pass must then be
// callable concurrently); the joined result is the same for any count.
std::optional<std::vector<float>> joinRestoredChunks(const std::vector<float>& dry, const ChunkPass& pass,
                                                     const ProgressCallback& progress,
                                                     int chunksInFlight = 1);

// The whole restore of a mono take at takeRate with any chunk pass: de-clipping at the
// take's rate, resampling to 48 kHz (the dry take), the chunked model pass, then the repair
// stages against the dry take. Returns 48 kHz samples, or nothing when cancelled.
std::vector<float> restoreVocalTakeWith(const ChunkPass& pass, const std::vector<float>& take,
                                        double takeRate, const ProgressCallback& progress,
                                        const TargetCurve& targetCurve, int chunksInFlight = 1);

// Chunks of the model pass that restoreVocalTake runs at once: while one chunk's model runs
// on the runtime's threads, the one before it is blended on the offline pool and the next,
// already prepared, waits for its turn (the model runs take turns, and a waiting chunk lends
// its share of the pool out), so the runs follow each other without a gap, the busy cores
// stay within the budget on average and the runtime's working memory stays at one run.
constexpr int restoreChunksInFlight = 3;

// restoreVocalTakeWith over restorer.restoreChunk.
std::vector<float> restoreVocalTake(VocalRestorer& restorer, const std::vector<float>& take, double takeRate,
                                    const ProgressCallback& progress, const TargetCurve& targetCurve);
