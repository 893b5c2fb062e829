#pragma once

// Out-of-place FFTW plans over buffers of their own. FFTW's in-place real transforms allocate
// scratch memory on every execution (measured from 256 points up); out-of-place plans on fixed
// buffers never do, so they are what JUCE's dsp module gets as its FFT engine (fftw_symbols.cpp):
// the real-time convolution runs on the audio thread.
namespace fftw_plans
{
struct Plan;

// kind: 0 complex to complex (sign -1 forward, +1 inverse), 1 real to complex, 2 complex to real.
// Returns nullptr when FFTW can't plan the size.
Plan* make(int kind, int n, int sign);
void destroy(Plan* plan);

// Copies the input into the plan's buffer, transforms, copies the result out. in and out may be
// the same memory. Sizes in floats: complex n * 2 / n * 2, real to complex n / (n / 2 + 1) * 2,
// complex to real (n / 2 + 1) * 2 / n.
void execute(const Plan* plan, const float* in, float* out);
} // namespace fftw_plans
