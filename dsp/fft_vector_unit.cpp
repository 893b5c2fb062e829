/*
 * Combines a processor check, made once on the first query, with a process-wide switch that cannot
 * turn AVX2 on where it is missing.
 */
#include "dsp/fft_vector_unit.h"

#include <atomic>

namespace
{
bool machineHasAvx2()
{
#if defined(__GNUC__) && defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

std::atomic<bool> wanted{true};
} // namespace

bool avx2InUse()
{
    static const bool available = machineHasAvx2();
    return available && wanted.load(std::memory_order_relaxed);
}

void setAvx2InUse(bool use)
{
    wanted.store(use, std::memory_order_relaxed);
}
