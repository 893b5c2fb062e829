#pragma once

#include <cstddef>
#include <vector>

// Spectral dynamics at fine time resolution (256-point frames, hop 32, 80 ms window,
// half-octave smoothing, 1.5 .. 16 kHz), run over 30 s chunks that overlap by 1 s and are
// cross-faded over the overlap. Returns |wet| samples: the first min(|dry|, |wet|)
// processed, the rest copied; a copy of wet when fewer than 4096 samples are shared.
std::vector<float> matchTransientDetail(const std::vector<float>& dry, const std::vector<float>& wet,
                                        double amount, double limitDb);

// One chunk of matchTransientDetail: samples [start, end) of the shared length.
struct TransientDetailChunk
{
    std::size_t start = 0;
    std::size_t end = 0;
};

// The chunks over `length` shared samples: 30 s each, every next one starting 1 s before
// the previous one ended, the last running to the end.
std::vector<TransientDetailChunk> planTransientDetailChunks(std::size_t length);

// Cross-fade weight of offset i in a chunk of `length` samples: rising over the first second
// when fadeIn, falling over the last second when fadeOut, 1 elsewhere.
double transientDetailWeight(std::size_t i, std::size_t length, bool fadeIn, bool fadeOut);
