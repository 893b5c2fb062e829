#pragma once

#include <cstddef>

// levels[i] = 10 log10(powers[i]) for i < count. Positive normal values take a polynomial of
// the mantissa (within about 1e-14 dB of the library's logarithm); zero, subnormal, negative
// and non-finite values take the library's logarithm itself. The same operations run with or
// without AVX2, so the result does not depend on the machine's vector unit.
void powersToDecibels(const double* powers, double* levels, std::size_t count);
