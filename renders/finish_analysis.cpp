#include "renders/finish_analysis.h"

#include "dsp/fft.h"
#include "dsp/parallel_for.h"
#include "dsp/stft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
constexpr std::size_t frameSize = finishFrameSize;
constexpr std::size_t hop = finishHop;
constexpr std::size_t binCount = finishBinCount;

// Frames of a spectrogram-shaped vector that are really there.
std::size_t framesIn(const std::vector<double>& values, int frameCount)
{
    if (frameCount <= 0)
        return 0;
    return std::min(static_cast<std::size_t>(frameCount), values.size() / binCount);
}

// Direct form I biquad, a0 = 1, states from 0.
void filterDirectFormOne(std::vector<double>& y, const double b0, const double b1, const double b2,
                         const double a1, const double a2)
{
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (double& v : y)
    {
        const double in = v;
        const double out = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = out;
        v = out;
    }
}
} // namespace

const FinishWindowTable& finishWindow()
{
    static const FinishWindowTable table = []
    {
        FinishWindowTable t;
        t.values.resize(frameSize);
        for (std::size_t j = 0; j < frameSize; ++j)
        {
            const double angle = static_cast<double>(j) * 6.283185307179586 * 0.00048828125;
            t.values[j] = std::sqrt(0.5 - 0.5 * std::cos(angle));
        }
        for (const double v : t.values)
            t.sum += v;
        return t;
    }();
    return table;
}

// Two real frames share one complex transform (frame 2p in the real parts, 2p + 1 in the
// imaginary parts); pairs always start on an even frame, so the split of the work never
// changes a value.
FinishSpectrogram finishStft(const std::vector<double>& signal)
{
    const FinishWindowTable& window = finishWindow();
    const auto n = static_cast<std::int32_t>(signal.size());
    const std::int32_t frameCount = (n + ((512 - n % 512) % 512)) / 512 + 1;

    FinishSpectrogram result;
    result.frameCount = frameCount;
    result.bins.resize(static_cast<std::size_t>(frameCount) * binCount);

    // Frame t starts at sample 512 t - 1024; the window times the samples, zero outside them.
    const auto fill = [&](std::int64_t t, double* dst, std::size_t stride)
    {
        const std::int64_t start = t * 512 - 1024;
        if (start >= 0 && start + static_cast<std::int64_t>(frameSize) <= n)
        {
            const double* src = signal.data() + start;
            for (std::size_t k = 0; k < frameSize; ++k)
                dst[k * stride] = src[k] * window.values[k];
            return;
        }
        for (std::size_t k = 0; k < frameSize; ++k)
        {
            const std::int64_t i = start + static_cast<std::int64_t>(k);
            dst[k * stride] =
                (i >= 0 && i < n) ? signal[static_cast<std::size_t>(i)] * window.values[k] : 0.0;
        }
    };

    const double inverseSum = 1.0 / window.sum; // within a rounding step of the division
    parallelFor((frameCount + 1) / 2, 8,
                [&](int first, int last)
                {
                    StftFrame packed(frameSize);
                    // Real parts at even, imaginary parts at odd offsets of the complex buffer.
                    double* raw = reinterpret_cast<double*>(packed.data());
                    for (int pair = first; pair < last; ++pair)
                    {
                        const std::int64_t t = 2 * static_cast<std::int64_t>(pair);
                        const bool second = t + 1 < frameCount;
                        fill(t, raw, 2);
                        if (second)
                            fill(t + 1, raw + 1, 2);
                        else
                            for (std::size_t k = 0; k < frameSize; ++k)
                                raw[2 * k + 1] = 0.0;
                        fftInPlace(packed, false);

                        // Bin k of the two frames from z[k] and conj(z[N - k]) (z[0] for k = 0).
                        std::complex<double>* a = &result.bins[static_cast<std::size_t>(t) * binCount];
                        for (std::size_t k = 0; k < binCount; ++k)
                        {
                            const std::complex<double> zk = packed[k];
                            const std::complex<double> zm = packed[k == 0 ? 0 : frameSize - k];
                            // (zk + conj(zm)) / 2 and (zk - conj(zm)) / 2i
                            const double r0 = (zk.real() + zm.real()) * 0.5,
                                         i0 = (zk.imag() - zm.imag()) * 0.5;
                            const double r1 = (zk.imag() + zm.imag()) * 0.5,
                                         i1 = (zm.real() - zk.real()) * 0.5;
                            a[k] = std::complex<double>(r0 * inverseSum, i0 * inverseSum);
                            if (second)
                                a[binCount + k] = std::complex<double>(r1 * inverseSum, i1 * inverseSum);
                        }
                    }
                });
    return result;
}

// Each block of output hops synthesises the frames that reach it (pairs from an even frame,
// so a frame shared by two blocks gets the same values in both) and adds them in frame order.
std::vector<double> finishIstft(const FinishSpectrogram& spectrogram, std::uint64_t outputLength)
{
    const FinishWindowTable& window = finishWindow();
    const std::size_t frameCount = std::min(static_cast<std::size_t>(std::max(spectrogram.frameCount, 0)),
                                            spectrogram.bins.size() / binCount);
    const std::size_t n = static_cast<std::size_t>(outputLength);
    std::vector<double> out(n, 0.0);

    // Output sample i reads accumulator position i + 1024, below (frames + 3) * 512 - 1024.
    const std::size_t accumulatorLength =
        (static_cast<std::size_t>(std::max(spectrogram.frameCount, 0)) + 3) * hop;
    const std::size_t written = accumulatorLength > 2048 ? std::min(n, accumulatorLength - 2048) : 0;
    if (written == 0)
        return out;

    const std::size_t segmentCount = (written + hop - 1) / hop;
    parallelFor(static_cast<int>(segmentCount), 16,
                [&](int firstSegment, int lastSegment)
                {
                    const std::size_t begin = static_cast<std::size_t>(firstSegment) * hop;
                    const std::size_t end = std::min(written, static_cast<std::size_t>(lastSegment) * hop);
                    const std::size_t p0 = begin + 1024, p1 = end + 1024;
                    // Frames j with 512 j < p1 and 512 j + 2048 > p0.
                    const std::size_t firstFrame = p0 < frameSize ? 0 : (p0 - frameSize) / hop + 1;
                    const std::size_t lastFrame = std::min(frameCount, (p1 - 1) / hop + 1); // exclusive
                    std::vector<double> sum(end - begin, 0.0);
                    std::vector<double> power(end - begin, 0.0);
                    StftFrame first(binCount), second(binCount), packed(frameSize);

                    const auto add = [&](std::size_t j, bool imaginary)
                    {
                        const std::size_t start = j * hop;
                        const std::size_t i0 = std::max(p0, start) - start;
                        const std::size_t i1 = std::min(p1, start + frameSize) - start;
                        for (std::size_t i = i0; i < i1; ++i)
                        {
                            const double w = window.values[i];
                            const double v = imaginary ? packed[i].imag() : packed[i].real();
                            sum[start + i - p0] += v * w * window.sum;
                            power[start + i - p0] += w * w;
                        }
                    };

                    for (std::size_t j = firstFrame & ~static_cast<std::size_t>(1); j < lastFrame; j += 2)
                    {
                        const bool hasSecond = j + 1 < frameCount;
                        const std::complex<double>* a = &spectrogram.bins[j * binCount];
                        std::copy(a, a + binCount, first.begin());
                        if (hasSecond)
                            std::copy(a + binCount, a + 2 * binCount, second.begin());
                        else
                            std::fill(second.begin(), second.end(), std::complex<double>());
                        inverseFramePair(first, second, packed);
                        if (j >= firstFrame)
                            add(j, false);
                        if (hasSecond && j + 1 < lastFrame)
                            add(j + 1, true);
                    }

                    for (std::size_t i = begin; i < end; ++i)
                    {
                        const double d = power[i - begin];
                        out[i] = sum[i - begin] / (d > 1e-10 ? d : 1.0);
                    }
                });
    return out;
}

std::vector<double> finishPower(const FinishSpectrogram& spectrogram, double offset)
{
    std::vector<double> power(spectrogram.bins.size());
    parallelFor(static_cast<int>(power.size() / binCount), 32,
                [&](int first, int last)
                {
                    for (std::size_t i = static_cast<std::size_t>(first) * binCount;
                         i < static_cast<std::size_t>(last) * binCount; ++i)
                    {
                        const std::complex<double> z = spectrogram.bins[i];
                        power[i] = z.real() * z.real() + z.imag() * z.imag() + offset;
                    }
                });
    return power;
}

std::vector<double> smoothFractionalOctave(const std::vector<double>& values, int frameCount, double octaves)
{
    std::vector<double> result(values.size(), 0.0);
    const std::size_t frames = framesIn(values, frameCount);
    if (frames == 0)
        return result;

    const double a = std::pow(2.0, 0.5 * octaves) - std::pow(2.0, -0.5 * octaves);
    std::vector<int> lo(binCount), hi(binCount);
    for (int i = 0; i < static_cast<int>(binCount); ++i)
    {
        const double c = static_cast<double>(i) * 48000.0 * 0.00048828125 * a * 0.5 / 23.4375;
        const int d = std::max(1, static_cast<int>(std::nearbyint(c)));
        lo[static_cast<std::size_t>(i)] = std::max(0, i - d);
        hi[static_cast<std::size_t>(i)] = std::min(static_cast<int>(binCount), i + d + 1);
    }

    parallelFor(static_cast<int>(frames), 16,
                [&](int first, int last)
                {
                    std::vector<double> s(binCount + 1);
                    for (auto t = static_cast<std::size_t>(first); t < static_cast<std::size_t>(last); ++t)
                    {
                        const double* v = &values[t * binCount];
                        double* r = &result[t * binCount];
                        s[0] = 0.0;
                        for (std::size_t k = 0; k < binCount; ++k)
                            s[k + 1] = s[k] + v[k];
                        for (std::size_t i = 0; i < binCount; ++i)
                            r[i] = (s[static_cast<std::size_t>(hi[i])] - s[static_cast<std::size_t>(lo[i])]) /
                                   static_cast<double>(hi[i] - lo[i]);
                    }
                });
    return result;
}

std::vector<double> smoothOverFrames(const std::vector<double>& values, int frameCount, int width)
{
    std::vector<double> result(values.size(), 0.0);
    const auto frames = static_cast<std::int64_t>(framesIn(values, frameCount));
    if (frames == 0)
        return result;
    const std::int64_t a = std::max(width, 1);
    const std::int64_t before = a / 2;
    const auto row = [&](std::int64_t t)
    { return static_cast<std::size_t>(std::clamp<std::int64_t>(t, 0, frames - 1)) * binCount; };

    // Bins in blocks, frames in order within each: each bin keeps its own running sum.
    parallelFor(static_cast<int>(binCount), 64,
                [&](int first, int last)
                {
                    const auto k0 = static_cast<std::size_t>(first);
                    const auto k1 = static_cast<std::size_t>(last);
                    std::vector<double> sum(k1 - k0, 0.0);
                    for (std::int64_t j = -before; j < a - before; ++j)
                        for (std::size_t k = k0; k < k1; ++k)
                            sum[k - k0] += values[row(j) + k];
                    for (std::int64_t t = 0; t < frames; ++t)
                    {
                        if (t > 0)
                        {
                            const std::size_t entering = row(t + a - before - 1);
                            const std::size_t leaving = row(t - before - 1);
                            for (std::size_t k = k0; k < k1; ++k)
                            {
                                sum[k - k0] += values[entering + k];
                                sum[k - k0] -= values[leaving + k];
                            }
                        }
                        double* r = &result[static_cast<std::size_t>(t) * binCount];
                        for (std::size_t k = k0; k < k1; ++k)
                            r[k] = sum[k - k0] / static_cast<double>(a);
                    }
                });
    return result;
}

std::vector<double> smoothAcrossBins(const std::vector<double>& values, int frameCount)
{
    std::vector<double> result(values.size(), 0.0);
    const std::size_t frames = framesIn(values, frameCount);
    parallelFor(
        static_cast<int>(frames), 32,
        [&](int first, int last)
        {
            for (auto t = static_cast<std::size_t>(first); t < static_cast<std::size_t>(last); ++t)
            {
                const double* v = &values[t * binCount];
                double* r = &result[t * binCount];
                for (int b = 0; b < static_cast<int>(binCount); ++b)
                {
                    double s = 0.0;
                    for (int j = b - 2; j <= b + 2; ++j)
                        s += v[static_cast<std::size_t>(std::clamp(j, 0, static_cast<int>(binCount) - 1))];
                    r[static_cast<std::size_t>(b)] = s / 5.0;
                }
            }
        });
    return result;
}

std::vector<double> bandEnergy(const std::vector<double>& power, int frameCount, double lowHz, double highHz)
{
    const std::size_t frames = framesIn(power, frameCount);
    std::vector<double> energy(frames, 0.0);
    int firstBin = 0;
    while (firstBin < static_cast<int>(binCount) && finishBinHz(firstBin) < lowHz)
        ++firstBin;
    int lastBin = static_cast<int>(binCount) - 1;
    while (lastBin >= 0 && finishBinHz(lastBin) > highHz)
        --lastBin;
    for (std::size_t t = 0; t < frames; ++t)
    {
        double s = 0.0;
        for (int k = firstBin; k <= lastBin; ++k)
            s += power[t * binCount + static_cast<std::size_t>(k)];
        energy[t] = s;
    }
    return energy;
}

double measureIntegratedLoudness(const std::vector<double>& x)
{
    std::vector<double> y(x);
    filterDirectFormOne(y, 1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                        0.73248077421585);
    filterDirectFormOne(y, 1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621);

    struct MeanSquare
    {
        const std::vector<double>& signal;
        double operator()(std::uint64_t start, std::uint64_t count) const
        {
            double sum = 0.0;
            for (std::uint64_t i = start; i < start + count; ++i)
                sum += signal[i] * signal[i];
            return sum / static_cast<double>(count);
        }
    };
    const MeanSquare meanSquare{y};

    const std::size_t n = y.size();
    constexpr std::size_t blockLength = 19200; // 400 ms
    constexpr std::size_t blockHop = 4800;     // 100 ms
    if (n < blockLength)
    {
        const double m = n == 0 ? 0.0 : meanSquare(0, n);
        return 10.0 * std::log10(m + 1e-20) - 0.691;
    }

    const std::size_t blockCount = (n - blockLength) / blockHop + 1;
    std::vector<double> power(blockCount);
    std::vector<double> loudness(blockCount);
    for (std::size_t k = 0; k < blockCount; ++k)
    {
        power[k] = meanSquare(k * blockHop, blockLength);
        loudness[k] = 10.0 * std::log10(power[k] + 1e-20) - 0.691;
    }

    double gatedSum = 0.0;
    std::size_t gatedCount = 0;
    for (std::size_t k = 0; k < blockCount; ++k)
        if (loudness[k] > -70.0)
        {
            gatedSum += power[k];
            ++gatedCount;
        }
    if (gatedCount == 0)
        return -70.0;

    const double relativeGate = 10.0 * std::log10(gatedSum / static_cast<double>(gatedCount)) - 0.691 - 10.0;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < blockCount; ++k)
        if (loudness[k] > -70.0 && loudness[k] > relativeGate)
        {
            sum += power[k];
            ++count;
        }
    return 10.0 * std::log10(sum / static_cast<double>(count)) - 0.691;
}
