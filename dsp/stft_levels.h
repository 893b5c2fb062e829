#pragma once

#include <cstddef>

// levels[i] = 10 log10(powers[i]) for i < count. Positive normal values take a polynomial of
// the mantissa (within about 1e-14 dB of the library's logarithm); zero, subnormal, negative
// and non-finite values take the library's logarithm itself. The same operations run with or
// without AVX2, so the result does not depend on the machine's vector unit.
void powersToDecibels(const double* powers, double* levels, std::size_t count);

// factors[i] = 10^(decibels[i] / divisor) for i < count (divisor 10 for power, 20 for
// amplitude, 60 for the amplitude of a mean over three frames). The quotient's exponent of two
// is split off and the rest taken by a polynomial (within a few units in the last place of the
// library's power); quotients of 300 or more in size, and NaN, take the library's power.
// A quotient of 0 gives exactly 1. The same operations run with or without AVX2.
void decibelsToFactors(const double* decibels, double divisor, double* factors, std::size_t count);
