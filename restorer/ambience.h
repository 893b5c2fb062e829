#pragma once

#include <vector>

// The synthetic room: trunc(max(1.6 rtSeconds, 0.08 s)) of Gaussian noise decaying 60 dB in
// rtSeconds, faded in over 4 ms, with five early reflections, low-passed at 5 kHz and
// high-passed at 180 Hz, scaled to unit energy and preceded by the pre-delay in zeros
// (48 kHz). The noise comes from a Mersenne Twister seeded afresh with 87, so every call
// returns the same samples.
std::vector<float> makeRoomImpulse(double rtSeconds, double preDelayMs);

// Gives wet back the room that dry has after its phrase ends. Finds the phrase ends of wet,
// measures the median level drop over the quarter second after them in both takes and, when
// wet's tails fall more than marginDb + 0.5 dB further than dry's, adds wet convolved with
// the room at the level (between levelHighDb and levelLowDb, found in seven halvings) that
// brings them to within marginDb of dry's. Returns |wet| samples; a copy of wet when fewer
// than 16384 samples are shared, no phrase end is found or the tails already match.
std::vector<float> restoreAmbience(const std::vector<float>& dry, const std::vector<float>& wet,
                                   double marginDb, double levelHighDb, double levelLowDb);
