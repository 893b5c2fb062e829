/*
 * Builds a symmetric FIR filter from a table of gains and convolves the signal with it.
 * proximityGainDb turns the table into a gain at one frequency, and applyProximityEq samples that
 * gain on the FFT grid, transforms it to a windowed impulse response and cuts the filter's delay
 * off the result.
 */
#include "renders/proximity_eq.h"

#include "dsp/fft_convolution.h"
#include "dsp/fft.h"
#include "dsp/stft.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace
{
constexpr std::size_t firLength = 16384;
constexpr std::size_t half = firLength / 2;
} // namespace

const TargetCurve& proximityCurve()
{
    static const TargetCurve curve = {
        {62.5, 13.17}, {78.7, 13.17},   {99.2, 9.12},    {125, 6.59},   {157.5, 4.83},   {198.4, 3.45},
        {250, 2.61},   {315, 0.44},     {396.9, 0.66},   {500, -0.26},  {630, -0.19},    {793.7, -0.11},
        {1000, 0.53},  {1259.9, -0.72}, {1587.4, 0.06},  {2000, 0.70},  {2519.8, -1.85}, {3174.8, -2.64},
        {4000, -2.51}, {5039.7, -2.32}, {6349.6, -3.86}, {8000, -3.29}, {10079.4, 0.20}, {12699.2, 0.48},
    };
    return curve;
}

double proximityGainDb(double hz, double amount)
{
    // The floor of 1 Hz keeps the logarithm finite for the bin at 0 Hz, where the fade then gives
    // 0 dB.
    const double f = std::max(1.0, hz);
    // The fade is linear in octaves: 0 at 35 Hz, about 0.5 at 44 Hz and 1 from 55 Hz up.
    const double fade =
        std::clamp((std::log2(f) - std::log2(35.0)) / std::log2(1.5714285714285714), 0.0, 1.0);
    return targetCurveGainDb(proximityCurve(), f) * amount * fade;
}

std::vector<float> applyProximityEq(const std::vector<float>& x, double amount)
{
    if (amount <= 0.0 || x.empty())
        return x;

    // Real, symmetric, zero-phase spectrum of the target curve.
    std::vector<std::complex<double>> spectrum(firLength);
    for (std::size_t k = 0; k <= half; ++k)
    {
        const double f = static_cast<double>(k) * 48000.0 / static_cast<double>(firLength);
        const double g = std::pow(10.0, proximityGainDb(f, amount) / 20.0);
        spectrum[k] = std::complex<double>(g, 0.0);
        // Bins 0 and 8192 have no mirror partner; the others are mirrored so that the response
        // comes out real.
        if (k >= 1 && k < half)
            spectrum[firLength - k] = std::complex<double>(g, 0.0);
    }
    fftInPlace(spectrum, true);

    // Centre the response on tap 8192 under a periodic Hann window.
    const std::vector<double> window = hannWindow(firLength);
    std::vector<float> fir(firLength);
    // Tap 8192 takes element 0, the peak of the zero-phase response, and the taps before it take
    // the wrapped second half.
    for (std::size_t j = 0; j < firLength; ++j)
        fir[j] = static_cast<float>(window[j] * spectrum[(j + firLength - half) % firLength].real());

    // The added zeros leave room for the filter's tail, and dropping the first 8192 output samples
    // cancels its delay.
    std::vector<float> padded(x);
    padded.resize(x.size() + half, 0.0f);
    const std::vector<float> filtered = convolveFft(padded, fir);
    return std::vector<float>(filtered.begin() + static_cast<std::ptrdiff_t>(half),
                              filtered.begin() + static_cast<std::ptrdiff_t>(half + x.size()));
}
