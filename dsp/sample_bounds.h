#pragma once

#include <cmath>
#include <vector>

// Offline entry points take whatever a host or a file gave them. A NaN or an infinity would
// spread through every filter, spectrum and loudness figure after it, so it counts as silence;
// a value beyond 120 dB above full scale is no audio either and would overflow the stages'
// single-precision results, so it is clipped there.
constexpr float maxSampleMagnitude = 1.0e6f;

inline bool isWithinSampleBounds(const std::vector<float>& x)
{
    for (const float v : x)
        if (!(std::abs(v) <= maxSampleMagnitude))
            return false;
    return true;
}

inline std::vector<float> withinSampleBounds(const std::vector<float>& x)
{
    std::vector<float> y(x);
    for (float& v : y)
        if (!std::isfinite(v))
            v = 0.0f;
        else if (std::abs(v) > maxSampleMagnitude)
            v = std::copysign(maxSampleMagnitude, v);
    return y;
}
