/*
 * Picks the filter kernel whose design rate suits the host's and unpacks its taps from an embedded
 * resource into floats.
 */
#include "processor/voicing_kernels.h"

#include "resources/embedded.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

VoicingKernel voicingKernelForRate(double sampleRate)
{
    if (sampleRate < 46000.0)
        return {"u87_fir_44100.f32", 4096, 44100.0};
    if (sampleRate < 68000.0)
        return {"u87_fir_48000.f32", 4096, 48000.0};
    if (sampleRate < 92000.0)
        return {"u87_fir_88200.f32", 8192, 88200.0};
    return {"u87_fir_96000.f32", 8192, 96000.0};
}

std::vector<float> loadVoicingKernel(const VoicingKernel& kernel)
{
    std::vector<float> taps((size_t)kernel.taps, 0.0f);
    const auto resource = mirelane::findEmbeddedResource(kernel.fileName);
    // Whole values only: a resource of 10 bytes fills 2 taps and the rest stay 0, while surplus
    // data is ignored.
    const size_t available = std::min(taps.size(), resource.size / 4);
    for (size_t i = 0; i < available; ++i)
    {
        const unsigned char* b = resource.data + 4 * i;
        // Shifts rather than a cast, so neither the machine's byte order nor alignment matters.
        const std::uint32_t bits = (std::uint32_t)b[0] | ((std::uint32_t)b[1] << 8) |
                                   ((std::uint32_t)b[2] << 16) | ((std::uint32_t)b[3] << 24);
        std::memcpy(&taps[i], &bits, sizeof(float));
    }
    return taps;
}
