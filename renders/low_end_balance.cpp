/*
 * Compares the long-term spectra of two signals and corrects the second one's low end with a
 * single set of 1025 gains. A mask built from x's frame levels picks the frames, the power of both
 * signals is summed over those same frames, and the two sums become the gains. The gains are then
 * applied to y chunk by chunk and the chunks joined. An empty mask turns into empty gains, which
 * correctLowEndBalance answers with y itself; a caller running the steps separately has to test
 * for empty before going on.
 */
#include "renders/low_end_balance.h"

#include "dsp/fft.h"
#include "dsp/parallel_for.h"
#include "renders/finish_analysis.h"
#include "renders/finish_chunks.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

namespace
{
constexpr std::size_t frameSize = 2048;
constexpr std::size_t binCount = 1025;

// Periodic Hann: dividing by 2048 rather than 2047 puts the peak of exactly 1 at k = 1024. The
// local static is built once, even when parallel workers ask for it first at the same moment.
const std::vector<double>& analysisHann()
{
    static const std::vector<double> window = []
    {
        std::vector<double> w(frameSize);
        for (std::size_t k = 0; k < frameSize; ++k)
            w[k] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(k) / static_cast<double>(frameSize));
        return w;
    }();
    return window;
}

// The caller must make sure the whole frame lies inside the signal, as nothing is checked here.
// Real input has a mirrored upper half, so bins 0 to 1024 hold everything. The buffer is passed in
// so that one allocation serves many frames.
template <typename Sample>
void framePower(const std::vector<Sample>& signal, std::size_t frame,
                std::vector<std::complex<double>>& buffer, double* power)
{
    const std::vector<double>& window = analysisHann();
    buffer.resize(frameSize);
    const Sample* x = signal.data() + frame * frameSize;
    for (std::size_t k = 0; k < frameSize; ++k)
        buffer[k] = std::complex<double>(static_cast<double>(x[k]) * window[k], 0.0);
    fftInPlace(buffer, false);
    for (std::size_t k = 0; k < binCount; ++k)
        power[k] = buffer[k].real() * buffer[k].real() + buffer[k].imag() * buffer[k].imag();
}

template <typename Sample>
std::vector<double> gatedPowerSpectrumOf(const std::vector<Sample>& signal, const std::vector<unsigned char>& mask)
{
    std::vector<std::size_t> frames;
    // Frames that do not fit whole in this signal are dropped even if their mask byte is set, so a
    // mask longer than the signal cannot cause a read past its end.
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i] != 0 && (i + 1) * frameSize <= signal.size())
            frames.push_back(i);

    // Frames are transformed in parallel batches and summed in frame order, as one pass would.
    constexpr std::size_t batch = 256;
    std::vector<double> sum(binCount, 0.0);
    // Holds one row of 1025 powers per frame of a batch, so memory stays near 2 MB however long
    // the signal is.
    std::vector<double> powers(std::min(batch, frames.size()) * binCount);
    for (std::size_t first = 0; first < frames.size(); first += batch)
    {
        const std::size_t count = std::min(batch, frames.size() - first);
        parallelFor(static_cast<int>(count), 16,
                    [&](int begin, int end)
                    {
                        // One scratch buffer per range; workers share only powers, where each
                        // frame has its own row.
                        std::vector<std::complex<double>> buffer;
                        for (int j = begin; j < end; ++j)
                            framePower(signal, frames[first + static_cast<std::size_t>(j)], buffer,
                                       powers.data() + static_cast<std::size_t>(j) * binCount);
                    });
        // Floating-point sums depend on their order, so adding here, outside the workers, keeps
        // the result independent of how the frames were split up.
        for (std::size_t j = 0; j < count; ++j)
            for (std::size_t k = 0; k < binCount; ++k)
                sum[k] += powers[j * binCount + k];
    }
    return sum;
}

template <typename Sample>
std::vector<unsigned char> lowEndFrameMaskOf(const std::vector<Sample>& x, const std::vector<double>& y)
{
    // y contributes only its length. Eight frames are 16384 samples; one sample less in either
    // signal gives an empty mask.
    const std::size_t frames = std::min(x.size(), y.size()) / frameSize;
    if (frames < 8)
        return {};

    std::vector<double> levels(frames);
    for (std::size_t i = 0; i < frames; ++i)
    {
        double energy = 0.0;
        for (std::size_t k = 0; k < frameSize; ++k)
        {
            const double v = static_cast<double>(x[i * frameSize + k]);
            energy += v * v;
        }
        // The 1e-20 puts a silent frame at -200 dB instead of minus infinity.
        levels[i] = 10.0 * std::log10(energy / static_cast<double>(frameSize) + 1e-20);
    }
    // Relative to x's own loud level: with a 95th percentile of -20 dB, frames above -50 dB count.
    const double threshold = percentile(levels, 95.0) - 30.0;
    std::vector<unsigned char> mask(frames);
    for (std::size_t i = 0; i < frames; ++i)
        mask[i] = levels[i] > threshold ? 1 : 0;
    return mask;
}

} // namespace

std::vector<double> gatedPowerSpectrum(const std::vector<double>& signal, const std::vector<unsigned char>& mask)
{
    return gatedPowerSpectrumOf(signal, mask);
}

std::vector<double> gatedPowerSpectrum(const std::vector<float>& signal, const std::vector<unsigned char>& mask)
{
    return gatedPowerSpectrumOf(signal, mask);
}

std::vector<unsigned char> lowEndFrameMask(const std::vector<double>& x, const std::vector<double>& y)
{
    return lowEndFrameMaskOf(x, y);
}

std::vector<unsigned char> lowEndFrameMask(const std::vector<float>& x, const std::vector<double>& y)
{
    return lowEndFrameMaskOf(x, y);
}

// Both spectra need at least 1025 values; they are taken by value because they are floored and
// smoothed in place.
std::vector<double> lowEndGainsFromSpectra(std::vector<double> px, std::vector<double> py)
{
    for (std::size_t k = 0; k < binCount; ++k)
    {
        px[k] += 1e-20;
        py[k] += 1e-20;
    }
    px = smoothFractionalOctave(px, 1, 0.3333333333333333);
    py = smoothFractionalOctave(py, 1, 0.3333333333333333);
    // The smoother's running sums can cancel to zero or below in bins far under the spectrum's
    // peak (a band-limited take has next to nothing up high); the floor added above bounds the
    // true mean from below, and keeps the logarithm defined.
    for (std::size_t k = 0; k < binCount; ++k)
    {
        px[k] = std::max(px[k], 1e-20);
        py[k] = std::max(py[k], 1e-20);
    }

    std::vector<double> diff(binCount);
    for (std::size_t k = 0; k < binCount; ++k)
        diff[k] = 10.0 * std::log10(px[k] / py[k]);

    double midSum = 0.0;
    int midCount = 0;
    for (int k = 0; k < static_cast<int>(binCount); ++k)
    {
        const double f = finishBinHz(k);
        if (f >= 500.0 && f <= 2000.0)
        {
            midSum += diff[static_cast<std::size_t>(k)];
            ++midCount;
        }
    }
    // A constant level difference between the signals shifts diff and mid alike, so it cancels
    // when mid is subtracted below.
    const double mid = midSum / std::max(1, midCount);

    std::vector<double> gain(binCount);
    for (int k = 0; k < static_cast<int>(binCount); ++k)
    {
        const double f = finishBinHz(k);
        // Fades on a logarithmic frequency scale: 1 at 250 Hz (400 / 250 = 1.6), about 0.5 at 316
        // Hz, 0 from 400 Hz up. Flooring f at 1 keeps the 0 Hz bin finite.
        const double weight = std::clamp(std::log2(400.0 / std::max(1.0, f)) / std::log2(1.6), 0.0, 1.0);
        // The limits apply before the weight, so they shrink with it: a difference of -12 dB at
        // 316 Hz is clamped to -8, halved to -4 dB, and becomes a gain of about 0.63.
        const double corr =
            weight > 0.0 ? weight * std::clamp(diff[static_cast<std::size_t>(k)] - mid, -8.0, 2.0) : 0.0;
        gain[static_cast<std::size_t>(k)] = std::pow(10.0, corr / 20.0);
    }

    return gain;
}

std::vector<double> lowEndCorrectionGains(const std::vector<double>& x, const std::vector<double>& y)
{
    const std::vector<unsigned char> mask = lowEndFrameMask(x, y);
    if (mask.empty())
        return {};
    return lowEndGainsFromSpectra(gatedPowerSpectrum(x, mask), gatedPowerSpectrum(y, mask));
}

// Takes the whole of y, not the chunk, because the plan follows from its length. i must be within
// that plan and gains must hold 1025 values.
std::vector<double> applyLowEndCorrectionChunk(const std::vector<double>& y, const std::vector<double>& gains,
                                               std::size_t i)
{
    const std::uint64_t n = y.size();
    const std::vector<std::uint64_t> starts = finishChunkStarts(n);
    const std::uint64_t s = starts[i];
    const std::uint64_t e = finishChunkEnd(starts, i, n);
    FinishSpectrogram spectrogram = finishStft(std::vector<double>(
        y.begin() + static_cast<std::ptrdiff_t>(s), y.begin() + static_cast<std::ptrdiff_t>(e)));
    // Real, non-negative gains change each bin's magnitude and leave its phase alone.
    for (std::size_t t = 0; t < static_cast<std::size_t>(spectrogram.frameCount); ++t)
        for (std::size_t k = 0; k < binCount; ++k)
            spectrogram.bins[t * binCount + k] *= gains[k];
    return finishIstft(spectrogram, e - s);
}

std::vector<double> correctLowEndBalance(const std::vector<double>& x, const std::vector<double>& y)
{
    const std::vector<double> gains = lowEndCorrectionGains(x, y);
    if (gains.empty())
        return y;
    // The chunks are independent until the cross-fade: correct them side by side.
    const std::vector<std::uint64_t> starts = finishChunkStarts(y.size());
    // Sized up front so that each worker assigns only its own element. For example, 1440000
    // samples give two chunks, [0, 960000) and [864000, 1440000), sharing 96000 samples that the
    // join cross-fades.
    std::vector<std::vector<double>> corrected(starts.size());
    parallelFor(static_cast<int>(starts.size()), 1,
                [&](int begin, int end)
                {
                    for (int i = begin; i < end; ++i)
                        corrected[static_cast<std::size_t>(i)] =
                            applyLowEndCorrectionChunk(y, gains, static_cast<std::size_t>(i));
                });
    return joinFinishChunks(corrected, starts, y.size());
}
