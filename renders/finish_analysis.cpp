/*
 * Turns a signal into overlapping windowed spectra and back, derives power, smoothed curves and
 * band energies from them, and measures gated loudness. Spectrograms and power tables are flat
 * vectors of binCount values per frame, one frame after another. Analysis and synthesis share one
 * window table, so the scale divided out on the way in is multiplied back on the way out. Parallel
 * calls write disjoint ranges, and the frame pairs and running sums are laid out so that the split
 * of the work does not alter the numbers. The frequency and loudness constants hold for 48 kHz
 * audio.
 */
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
    // A negative count would turn into a huge one in the unsigned cast below.
    if (frameCount <= 0)
        return 0;
    // A vector holding 7.5 frames with an announced count of 10 gives 7: a partial frame at the
    // end is not used.
    return std::min(static_cast<std::size_t>(frameCount), values.size() / binCount);
}

} // namespace

const FinishWindowTable& finishWindow()
{
    // Built by the first caller and then shared read-only; C++ makes other threads wait while a
    // local static is being initialised.
    static const FinishWindowTable table = []
    {
        FinishWindowTable t;
        t.values.resize(frameSize);
        for (std::size_t j = 0; j < frameSize; ++j)
        {
            // The square root of a periodic Hann window, 0 at j = 0 and 1 at j = 1024. It is
            // applied in analysis and again in synthesis, so a sample ends up weighted by the
            // plain Hann value, and four of those 512 apart add up to 2.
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
    FinishSpectrogram result;
    finishStftInto(signal, result);
    return result;
}

void finishStftInto(const std::vector<double>& signal, FinishSpectrogram& result)
{
    const FinishWindowTable& window = finishWindow();
    const auto n = static_cast<std::int32_t>(signal.size());
    // The length is rounded up to a multiple of 512 and one frame is added: 1000 samples become
    // 1024 and give 3 frames, and an empty signal still gives 1. Together with the 1024-sample
    // lead-in this centres frame t on sample 512 t.
    const std::int32_t frameCount = (n + ((512 - n % 512) % 512)) / 512 + 1;

    result.frameCount = frameCount;
    // Resizing does not clear a reused result; that is enough because the loop below writes each
    // bin of each frame.
    result.bins.resize(static_cast<std::size_t>(frameCount) * binCount);

    // Frame t starts at sample 512 t - 1024; the window times the samples, zero outside them.
    const auto fill = [&](std::int64_t t, double* dst, std::size_t stride)
    {
        const std::int64_t start = t * 512 - 1024;
        // A frame lying wholly inside the signal needs no bounds test per sample. The frames at
        // either end take the slower loop below, which puts zeros outside the signal.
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
    // An odd number of frames leaves the last one without a partner: 5 frames make 3 pairs, and
    // the third holds frame 4 alone.
    parallelFor((frameCount + 1) / 2, 8,
                [&](int first, int last)
                {
                    // Each call has its own work buffer and writes only the bins of its own pairs,
                    // so the calls need no lock.
                    StftFrame packed(frameSize);
                    // Real parts at even, imaginary parts at odd offsets of the complex buffer.
                    double* raw = reinterpret_cast<double*>(packed.data());
                    for (int pair = first; pair < last; ++pair)
                    {
                        const std::int64_t t = 2 * static_cast<std::int64_t>(pair);
                        const bool second = t + 1 < frameCount;
                        fill(t, raw, 2);
                        // The buffer still holds the previous pair's transform, so without a
                        // second frame the imaginary parts must be cleared, or they would leak
                        // into the first frame's bins.
                        if (second)
                            fill(t + 1, raw + 1, 2);
                        else
                            for (std::size_t k = 0; k < frameSize; ++k)
                                raw[2 * k + 1] = 0.0;
                        fftInPlace(packed, false);

                        // Bin k of the two frames from z[k] and conj(z[N - k]) (z[0] for k = 0):
                        // (zk + conj(zm)) / 2 and (zk - conj(zm)) / 2i, read and written as plain
                        // doubles.
                        double* a = reinterpret_cast<double*>(&result.bins[static_cast<std::size_t>(t) * binCount]);
                        // The second frame's bins follow directly, two doubles per bin. For an
                        // unpaired last frame this points past the end of the result, so it may be
                        // written through only when there is a second frame.
                        double* b = a + 2 * binCount;
                        for (std::size_t k = 0; k < binCount; ++k)
                        {
                            // Bin 0 is its own mirror: frameSize - 0 would index one past the
                            // buffer. There the first frame gets the real part and the second the
                            // imaginary part, each with a zero imaginary part of its own.
                            const std::size_t m = k == 0 ? 0 : frameSize - k;
                            const double kr = raw[2 * k], ki = raw[2 * k + 1];
                            const double mr = raw[2 * m], mi = raw[2 * m + 1];
                            a[2 * k] = ((kr + mr) * 0.5) * inverseSum;
                            a[2 * k + 1] = ((ki - mi) * 0.5) * inverseSum;
                        }
                        if (second)
                            for (std::size_t k = 0; k < binCount; ++k)
                            {
                                const std::size_t m = k == 0 ? 0 : frameSize - k;
                                const double kr = raw[2 * k], ki = raw[2 * k + 1];
                                const double mr = raw[2 * m], mi = raw[2 * m + 1];
                                // Dividing by 2i swaps the parts: (kr - mr) + i (ki + mi) becomes
                                // (ki + mi) / 2 on the real side and (mr - kr) / 2 on the
                                // imaginary side.
                                b[2 * k] = ((ki + mi) * 0.5) * inverseSum;
                                b[2 * k + 1] = ((mr - kr) * 0.5) * inverseSum;
                            }
                    }
                });
}

// Each block of output hops synthesises the frames that reach it (pairs from an even frame,
// so a frame shared by two blocks gets the same values in both) and adds them in frame order.
std::vector<double> finishIstft(const FinishSpectrogram& spectrogram, std::uint64_t outputLength)
{
    std::vector<double> out;
    finishIstftInto(spectrogram, outputLength, out);
    return out;
}

void finishIstftInto(const FinishSpectrogram& spectrogram, std::uint64_t outputLength, std::vector<double>& out)
{
    const FinishWindowTable& window = finishWindow();
    // The announced count is limited to the frames the bins really hold, so a short vector is not
    // read past its end. The accumulator length below still uses the announced count; output that
    // no frame reaches comes out as 0.
    const std::size_t frameCount = std::min(static_cast<std::size_t>(std::max(spectrogram.frameCount, 0)),
                                            spectrogram.bins.size() / binCount);
    const std::size_t n = static_cast<std::size_t>(outputLength);
    out.assign(n, 0.0);

    // Output sample i reads accumulator position i + 1024, below (frames + 3) * 512 - 1024.
    const std::size_t accumulatorLength =
        (static_cast<std::size_t>(std::max(spectrogram.frameCount, 0)) + 3) * hop;
    // Cuts 1024 positions from each end of the accumulator, which leaves (frames - 1) * 512
    // samples: 3 frames cover up to 1024. Any output requested beyond that keeps the zeros
    // assigned above. The comparison comes first because the unsigned subtraction would wrap when
    // there are no frames.
    const std::size_t written = accumulatorLength > 2048 ? std::min(n, accumulatorLength - 2048) : 0;
    if (written == 0)
        return;

    const std::size_t segmentCount = (written + hop - 1) / hop;
    parallelFor(static_cast<int>(segmentCount), 16,
                [&](int firstSegment, int lastSegment)
                {
                    const std::size_t begin = static_cast<std::size_t>(firstSegment) * hop;
                    const std::size_t end = std::min(written, static_cast<std::size_t>(lastSegment) * hop);
                    // The part of the accumulator this call is responsible for. Segment 0 alone
                    // covers positions 1024 to 1535, which frames 0, 1 and 2 reach; frame 3 starts
                    // at 1536 and is left out.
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
                        // Clips the frame to this call's range. It relies on the frame overlapping
                        // that range: for one starting after p1 the unsigned subtraction for i1
                        // would wrap to a huge end.
                        const std::size_t i0 = std::max(p0, start) - start;
                        const std::size_t i1 = std::min(p1, start + frameSize) - start;
                        for (std::size_t i = i0; i < i1; ++i)
                        {
                            const double w = window.values[i];
                            const double v = imaginary ? packed[i].imag() : packed[i].real();
                            // Multiplying by the window sum undoes the division made in
                            // finishStftInto.
                            sum[start + i - p0] += v * w * window.sum;
                            // Collects the squared window weights that really landed on each
                            // position, for the division at the end.
                            power[start + i - p0] += w * w;
                        }
                    };

                    // Rounds down to an even frame to keep the pairing. If firstFrame is 5, frames
                    // 4 and 5 are transformed together and only 5 is added.
                    for (std::size_t j = firstFrame & ~static_cast<std::size_t>(1); j < lastFrame; j += 2)
                    {
                        // Tested against all frames, not just those of this call: a partner that
                        // exists is transformed along even when it is not added here, so the pair
                        // gives the same values in each call that needs it.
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
                        // The partner may start beyond this call's range, where add must not be
                        // called.
                        if (hasSecond && j + 1 < lastFrame)
                            add(j + 1, true);
                    }

                    for (std::size_t i = begin; i < end; ++i)
                    {
                        const double d = power[i - begin];
                        // Away from the ends the four overlapping frames give a weight of 2. The
                        // first output sample sits at position 1024 and gets 1 + 0.5 + 0 = 1.5
                        // from frames 0, 1 and 2, so dividing by the collected weight, not by a
                        // constant, keeps the level right at the edges. Where hardly any weight
                        // arrived, the divisor 1 avoids a division by zero.
                        out[i] = sum[i - begin] / (d > 1e-10 ? d : 1.0);
                    }
                });
}

std::vector<double> finishPower(const FinishSpectrogram& spectrogram, double offset)
{
    // Sized from the bins, not from the announced frame count, so the result lines up with the
    // spectrogram index for index.
    std::vector<double> power(spectrogram.bins.size());
    parallelFor(static_cast<int>(power.size() / binCount), 32,
                [&](int first, int last)
                {
                    for (auto t = static_cast<std::size_t>(first); t < static_cast<std::size_t>(last); ++t)
                        finishFramePower(&spectrogram.bins[t * binCount], offset, &power[t * binCount]);
                });
    return power;
}

void finishFramePower(const std::complex<double>* frame, double offset, double* power)
{
    for (std::size_t k = 0; k < binCount; ++k)
    {
        const std::complex<double> z = frame[k];
        // Squared magnitude plus the offset: 3 + 4i with an offset of 0.5 gives 25.5.
        power[k] = z.real() * z.real() + z.imag() * z.imag() + offset;
    }
}

FractionalOctaveSmoother::FractionalOctaveSmoother(double octaves) : lo(binCount), hi(binCount)
{
    // Width of the band around a centre frequency, as a fraction of that frequency: its edges lie
    // half the given octaves below and above. For 1 octave this is 1.4142 - 0.7071 = 0.7071.
    const double a = std::pow(2.0, 0.5 * octaves) - std::pow(2.0, -0.5 * octaves);
    for (int i = 0; i < static_cast<int>(binCount); ++i)
    {
        // 48000 / 2048 is 23.4375 Hz, so the bin spacing cancels and c is i * a / 2, half the
        // band's width in bins.
        const double c = static_cast<double>(i) * 48000.0 * 0.00048828125 * a * 0.5 / 23.4375;
        // For 1 octave, bin 100 gives c = 35.36, so d = 35 and the mean runs over bins 65 to 135.
        // The minimum of 1 makes the lowest bins average with their neighbours too.
        const int d = std::max(1, static_cast<int>(std::nearbyint(c)));
        lo[static_cast<std::size_t>(i)] = std::max(0, i - d);
        // One past the last bin, as the prefix sums need. At the ends the range is cut short
        // rather than mirrored, and the mean is taken over the bins that remain.
        hi[static_cast<std::size_t>(i)] = std::min(static_cast<int>(binCount), i + d + 1);
    }
}

void FractionalOctaveSmoother::smooth(const double* v, double* r, double* s) const
{
    // Prefix sums: s[k] is the total of the first k values, so a mean of any width takes one
    // subtraction. s needs binCount + 1 entries. v is read completely before r is written, so the
    // two may be the same array.
    s[0] = 0.0;
    for (std::size_t k = 0; k < binCount; ++k)
        s[k + 1] = s[k] + v[k];
    for (std::size_t i = 0; i < binCount; ++i)
        r[i] = (s[static_cast<std::size_t>(hi[i])] - s[static_cast<std::size_t>(lo[i])]) /
               static_cast<double>(hi[i] - lo[i]);
}

std::vector<double> smoothFractionalOctave(const std::vector<double>& values, int frameCount, double octaves)
{
    std::vector<double> result(values.size(), 0.0);
    const std::size_t frames = framesIn(values, frameCount);
    if (frames == 0)
        return result;

    const FractionalOctaveSmoother smoother(octaves);
    parallelFor(static_cast<int>(frames), 16,
                [&](int first, int last)
                {
                    // One scratch array per call, reused for its frames, so that parallel calls do
                    // not share it.
                    std::vector<double> s(binCount + 1);
                    for (auto t = static_cast<std::size_t>(first); t < static_cast<std::size_t>(last); ++t)
                        smoother.smooth(&values[t * binCount], &result[t * binCount], s.data());
                });
    return result;
}

std::vector<double> smoothOverFrames(const std::vector<double>& values, int frameCount, int width)
{
    std::vector<double> result(values.size(), 0.0);
    const std::size_t frames = framesIn(values, frameCount);
    if (frames == 0)
        return result;
    std::vector<std::size_t> rows(frames);
    // Lists the frames in their own order; smoothRowsOverFrames also accepts a selection of them,
    // which it treats as neighbours in time.
    for (std::size_t t = 0; t < frames; ++t)
        rows[t] = t;
    smoothRowsOverFrames(values, rows, width, result);
    return result;
}

void smoothRowsOverFrames(const std::vector<double>& values, const std::vector<std::size_t>& rows, int width,
                          std::vector<double>& result)
{
    // Each entry of rows must name a frame that values holds in full; this is not checked. Row t
    // of the result belongs to the t-th entry of the list, not to the frame with that number.
    const auto frames = static_cast<std::int64_t>(rows.size());
    // Only grows the result: in a larger vector, whatever lies past the listed rows keeps its old
    // contents.
    if (result.size() < rows.size() * binCount)
        result.resize(rows.size() * binCount);
    if (frames == 0)
        return;
    const std::int64_t a = std::max(width, 1);
    // Frame t is averaged over t - before to t - before + a - 1: width 5 spans t - 2 to t + 2, and
    // width 4 spans t - 2 to t + 1.
    const std::int64_t before = a / 2;
    // Past either end the first or last listed row is repeated, so the divisor stays a. With width
    // 5, frame 0 counts row 0 three times and rows 1 and 2 once.
    const auto row = [&](std::int64_t t)
    { return rows[static_cast<std::size_t>(std::clamp<std::int64_t>(t, 0, frames - 1))] * binCount; };

    // Bins in blocks, frames in order within each: each bin keeps its own running sum.
    parallelFor(static_cast<int>(binCount), 64,
                [&](int first, int last)
                {
                    const auto k0 = static_cast<std::size_t>(first);
                    const auto k1 = static_cast<std::size_t>(last);
                    std::vector<double> sum(k1 - k0, 0.0);
                    // The full window of frame 0; later frames only adjust it.
                    for (std::int64_t j = -before; j < a - before; ++j)
                        for (std::size_t k = k0; k < k1; ++k)
                            sum[k - k0] += values[row(j) + k];
                    for (std::int64_t t = 0; t < frames; ++t)
                    {
                        if (t > 0)
                        {
                            // Moving on one frame costs one addition and one subtraction whatever
                            // the width. The row leaving is read after its own result has been
                            // written, so result must not be the same vector as values.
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
                smoothFrameAcrossBins(&values[t * binCount], &result[t * binCount]);
        });
    return result;
}

void smoothFrameAcrossBins(const double* v, double* r)
{
    for (int b = 0; b < static_cast<int>(binCount); ++b)
    {
        double s = 0.0;
        // A mean of five bins in which the edge bin stands in for those missing: bin 0 takes v[0]
        // three times plus v[1] and v[2]. Since v[b - 2] is still needed after r[b - 2] is
        // written, r must not be v.
        for (int j = b - 2; j <= b + 2; ++j)
            s += v[static_cast<std::size_t>(std::clamp(j, 0, static_cast<int>(binCount) - 1))];
        r[static_cast<std::size_t>(b)] = s / 5.0;
    }
}

FinishBand finishBand(double lowHz, double highHz)
{
    FinishBand band;
    band.first = 0;
    // Both ends are inclusive. With bins 23.4375 Hz apart, 100 to 200 Hz gives bins 5 (117.2 Hz)
    // to 8 (187.5 Hz). If no bin lies inside the limits, first ends up above last and
    // finishBandSum returns 0.
    while (band.first < static_cast<int>(binCount) && finishBinHz(band.first) < lowHz)
        ++band.first;
    band.last = static_cast<int>(binCount) - 1;
    while (band.last >= 0 && finishBinHz(band.last) > highHz)
        --band.last;
    return band;
}

double finishBandSum(const double* frame, FinishBand band)
{
    double s = 0.0;
    for (int k = band.first; k <= band.last; ++k)
        s += frame[static_cast<std::size_t>(k)];
    return s;
}

std::vector<double> bandEnergy(const std::vector<double>& power, int frameCount, double lowHz, double highHz)
{
    const std::size_t frames = framesIn(power, frameCount);
    // One value per frame that is really there, so the result can be shorter than frameCount.
    std::vector<double> energy(frames, 0.0);
    const FinishBand band = finishBand(lowHz, highHz);
    for (std::size_t t = 0; t < frames; ++t)
        energy[t] = finishBandSum(&power[t * binCount], band);
    return energy;
}

namespace
{
// Direct form I biquad over a stream, a0 = 1, states from 0.
struct Biquad
{
    double b0, b1, b2, a1, a2;
    // The filter's memory: samples must be fed once each and in order, and a new measurement needs
    // a new object.
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    double operator()(double in)
    {
        const double out = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older value moves on before the newer one replaces it; the other way round, both
        // would hold the same sample.
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = out;
        return out;
    }
};

// The K-weighted signal is produced sample by sample (each stage's recursion sees what it
// would see over the whole signal) and kept only for the latest 400 ms block, whose mean
// square is summed from its first sample as over the whole signal.
template <typename Sample> double integratedLoudness(const std::vector<Sample>& x)
{
    // The two K-weighting stages of ITU-R BS.1770 with their 48 kHz coefficients. The block
    // lengths below are counted at that rate as well, so audio at another rate must be resampled
    // first.
    Biquad shelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585};
    Biquad highPass{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};

    const std::size_t n = x.size();
    constexpr std::size_t blockLength = 19200; // 400 ms
    constexpr std::size_t blockHop = 4800;     // 100 ms
    const auto meanSquare = [](const double* y, std::size_t count)
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i)
            sum += y[i] * y[i];
        return sum / static_cast<double>(count);
    };
    // Less than one block is measured as a whole and without gates. An empty input gives 10
    // log10(1e-20) - 0.691 = -200.691, whereas a silent input of at least one block returns -70.
    if (n < blockLength)
    {
        std::vector<double> y(n);
        for (std::size_t i = 0; i < n; ++i)
            y[i] = highPass(shelf(static_cast<double>(x[i])));
        const double m = n == 0 ? 0.0 : meanSquare(y.data(), n);
        return 10.0 * std::log10(m + 1e-20) - 0.691;
    }

    // Only complete blocks count: 28000 samples give 8800 / 4800 + 1 = 2 blocks, and the last 4000
    // samples are left out.
    const std::size_t blockCount = (n - blockLength) / blockHop + 1;
    std::vector<double> power(blockCount);
    std::vector<double> loudness(blockCount);
    // Samples [4800 k, 4800 k + 19200) of block k sit at the start of the window when it is
    // measured; the window then moves on by one hop.
    std::vector<double> window(blockLength);
    std::size_t filled = 0, next = 0;
    for (std::size_t k = 0; k < blockCount; ++k)
    {
        if (k > 0)
        {
            // Keeps the 14400 filtered samples shared with the next block, so each input sample
            // passes the filters just once. Filtering them again would disturb the filters'
            // memory.
            std::copy(window.begin() + blockHop, window.end(), window.begin());
            filled -= blockHop;
        }
        while (filled < blockLength)
            window[filled++] = highPass(shelf(static_cast<double>(x[next++])));
        power[k] = meanSquare(window.data(), blockLength);
        loudness[k] = 10.0 * std::log10(power[k] + 1e-20) - 0.691;
    }

    double gatedSum = 0.0;
    std::size_t gatedCount = 0;
    for (std::size_t k = 0; k < blockCount; ++k)
        if (loudness[k] > -70.0)
        {
            // The mean is taken over powers, not over decibel values, so the powers are kept
            // beside the loudness.
            gatedSum += power[k];
            ++gatedCount;
        }
    if (gatedCount == 0)
        return -70.0;

    // The second gate lies 10 dB below the mean of the blocks that passed the first. Blocks at -20
    // and -40 average to about -22.97, so the gate is at -32.97, the quieter block drops out and
    // the result is -20.
    const double relativeGate = 10.0 * std::log10(gatedSum / static_cast<double>(gatedCount)) - 0.691 - 10.0;
    double sum = 0.0;
    std::size_t count = 0;
    // Both tests are needed: for a mean near -65 the relative gate falls to -75, below the
    // absolute one.
    for (std::size_t k = 0; k < blockCount; ++k)
        if (loudness[k] > -70.0 && loudness[k] > relativeGate)
        {
            sum += power[k];
            ++count;
        }
    // The count cannot be 0 here, since the loudest block is at least as loud as the mean and so
    // passes a gate 10 dB below it.
    return 10.0 * std::log10(sum / static_cast<double>(count)) - 0.691;
}
} // namespace

double measureIntegratedLoudness(const std::vector<double>& x)
{
    return integratedLoudness(x);
}

double measureFloatLoudness(const std::vector<float>& x)
{
    // Samples are widened to double one at a time as they enter the filters, so the take needs no
    // double copy.
    return integratedLoudness(x);
}
