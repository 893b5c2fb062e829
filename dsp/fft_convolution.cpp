/*
 * Convolves by overlap-add: the taps are transformed once, then each block of x is transformed,
 * multiplied by that spectrum, transformed back and added into a double accumulator at the block's
 * own offset. Blocks of a wave run in parallel on private frames, while the adding stays on the
 * calling thread. Rounding to float happens once, at the end.
 */
#include "dsp/fft_convolution.h"

#include "dsp/fft.h"
#include "dsp/parallel_for.h"

#include <algorithm>
#include <complex>

std::vector<float> convolveFft(const std::vector<float>& x, const std::vector<float>& h)
{
    if (x.empty() || h.empty())
        return x;

    const std::size_t n = x.size();
    const std::size_t taps = h.size();
    std::size_t fftSize = 1;
    // At least four times the taps keeps the overlap under a quarter of each frame: 100 taps give
    // a 512-point frame and blocks of 413 samples.
    while (fftSize < 4 * taps)
        fftSize *= 2;

    std::vector<std::complex<double>> spectrum(fftSize);
    for (std::size_t k = 0; k < taps; ++k)
        spectrum[k] = std::complex<double>(h[k], 0.0);
    fftInPlace(spectrum, false);

    // A block of this many samples convolved with the taps fills exactly one FFT frame: no wrap.
    const std::size_t block = fftSize - taps + 1;
    const std::size_t blockCount = (n + block - 1) / block;
    // The last block starts below n, so its full frame still fits within fftSize + n and the
    // adding loop needs no bounds check.
    std::vector<double> accumulator(fftSize + n, 0.0);

    // Blocks are transformed a wave at a time on the pool, each into a frame of its own, and the
    // frames are added in block order: the sums are the ones a block-by-block pass forms.
    const std::size_t wave = std::min<std::size_t>(blockCount, 2 * static_cast<std::size_t>(offlineThreadCount()));
    std::vector<std::vector<std::complex<double>>> frames(wave, std::vector<std::complex<double>>(fftSize));
    for (std::size_t first = 0; first < blockCount; first += wave)
    {
        const std::size_t count = std::min(wave, blockCount - first);
        parallelFor(static_cast<int>(count), 1,
                    [&](int begin, int end)
                    {
                        for (int f = begin; f < end; ++f)
                        {
                            auto& work = frames[static_cast<std::size_t>(f)];
                            const std::size_t start = (first + static_cast<std::size_t>(f)) * block;
                            const std::size_t m = std::min(block, n - start);
                            for (std::size_t i = 0; i < m; ++i)
                                work[i] = std::complex<double>(x[start + i], 0.0);
                            // Frames are reused from wave to wave, so what the previous wave left
                            // past the m new samples has to be cleared, or it would leak into this
                            // block's result.
                            std::fill(work.begin() + static_cast<std::ptrdiff_t>(m), work.end(),
                                      std::complex<double>());
                            fftInPlace(work, false);
                            for (std::size_t k = 0; k < fftSize; ++k)
                            {
                                const double ar = work[k].real(), ai = work[k].imag();
                                const double br = spectrum[k].real(), bi = spectrum[k].imag();
                                work[k] = std::complex<double>(ar * br - ai * bi, ar * bi + ai * br);
                            }
                            fftInPlace(work, true);
                        }
                    });
        for (std::size_t f = 0; f < count; ++f)
        {
            // Neighbouring frames overlap by taps - 1 samples, which is why this adds rather than
            // assigns.
            double* acc = accumulator.data() + (first + f) * block;
            const auto& work = frames[f];
            for (std::size_t i = 0; i < fftSize; ++i)
                acc[i] += work[i].real();
        }
    }

    std::vector<float> out(n);
    for (std::size_t t = 0; t < n; ++t)
        out[t] = static_cast<float>(accumulator[t]);
    return out;
}
