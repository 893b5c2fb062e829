#pragma once

#include <vector>

// Rebuilds wet's spectrum below the crossover from dry: dry up to crossoverLowHz, wet from
// crossoverHighHz, a raised-cosine blend on a log-frequency axis between. The dry low band
// is ducked by up to duckDb where wet is quiet against its own loud frames (the gate opens
// at once and closes smoothly). Returns |wet| samples; below 4096 samples, a copy of wet.
std::vector<float> restoreLowBand(const std::vector<float>& dry, const std::vector<float>& wet,
                                  double crossoverLowHz, double crossoverHighHz, double duckDb);
