#include "dsp/fft_convolution.h"

#include "dsp/fft.h"

#include <algorithm>
#include <complex>

std::vector<float> convolveFft(const std::vector<float>& x, const std::vector<float>& h)
{
    if (x.empty() || h.empty())
        return x;

    const std::size_t n = x.size();
    const std::size_t taps = h.size();
    std::size_t fftSize = 1;
    while (fftSize < 4 * taps)
        fftSize *= 2;

    std::vector<std::complex<double>> spectrum(fftSize);
    for (std::size_t k = 0; k < taps; ++k)
        spectrum[k] = std::complex<double>(h[k], 0.0);
    fftInPlace(spectrum, false);

    // A block of this many samples convolved with the taps fills exactly one FFT frame: no wrap.
    const std::size_t block = fftSize - taps + 1;
    std::vector<double> accumulator(fftSize + n, 0.0);
    std::vector<std::complex<double>> work(fftSize);

    for (std::size_t start = 0; start < n; start += block)
    {
        const std::size_t count = std::min(block, n - start);
        for (std::size_t i = 0; i < count; ++i)
            work[i] = std::complex<double>(x[start + i], 0.0);
        std::fill(work.begin() + static_cast<std::ptrdiff_t>(count), work.end(), std::complex<double>());
        fftInPlace(work, false);
        for (std::size_t k = 0; k < fftSize; ++k)
        {
            const double ar = work[k].real(), ai = work[k].imag();
            const double br = spectrum[k].real(), bi = spectrum[k].imag();
            work[k] = std::complex<double>(ar * br - ai * bi, ar * bi + ai * br);
        }
        fftInPlace(work, true);
        double* acc = accumulator.data() + start;
        for (std::size_t i = 0; i < fftSize; ++i)
            acc[i] += work[i].real();
    }

    std::vector<float> out(n);
    for (std::size_t t = 0; t < n; ++t)
        out[t] = static_cast<float>(accumulator[t]);
    return out;
}
