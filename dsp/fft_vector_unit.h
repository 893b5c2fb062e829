#pragma once

// The vector unit of the offline DSP. The FFT, the STFT framing and the per-bin kernels of the
// repair stages run AVX2 loops where the machine has AVX2, and otherwise plain loops with the
// very same operations in the same order, so that both give the same bits.
bool avx2InUse();

// Switches the AVX2 loops off (false) or back on where the machine has AVX2 (true); process-
// wide. Tests use it to check that the plain loops give the AVX2 loops' bits.
void setAvx2InUse(bool use);
