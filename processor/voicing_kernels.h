#pragma once

#include <vector>

// One of the embedded real-time voicing kernels: one response designed per rate family.
struct VoicingKernel
{
    const char* fileName;
    int taps;
    double nominalRate;
};

// The kernel for a host rate (each family's range starts at its lower bound).
VoicingKernel voicingKernelForRate(double sampleRate);

// The kernel's taps, decoded from its embedded little-endian float32 data; missing data reads as 0.
std::vector<float> loadVoicingKernel(const VoicingKernel& kernel);
