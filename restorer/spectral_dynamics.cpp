#include "restorer/spectral_dynamics.h"

#include "dsp/fft_vector_unit.h"
#include "dsp/parallel_for.h"
#include "dsp/stft.h"
#include "dsp/stft_levels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{
constexpr double rate = 48000.0;
constexpr int histogramCells = 1200;
constexpr double histogramFloorDb = -200.0;
constexpr double cellsPerDb = 4.0;
constexpr double levelFloor = 1e-18;
constexpr double fullPartAboveMarginDb = 6.0;
// Frames are worked in fixed groups, each with its own rings warmed up just before the group,
// so that the results never depend on how the groups are spread over threads.
constexpr int framesPerGroup = 1024;
constexpr int slidesBetweenSums = 64;

// Branch-free clamps (min and max in place of comparisons and jumps); a NaN stays a NaN.
double clampTo(double x, double lo, double hi)
{
    return std::min(std::max(x, lo), hi);
}

double clamp01(double x)
{
    return clampTo(x, 0.0, 1.0);
}

struct Setup
{
    const float* dry;
    const float* wet;
    double amount;
    double limitDb;
    double marginDb;
    int size;
    int bins;
    int hop;
    int length;
    int frames;
    int windowFrames;
    int before;
    int after;
    bool octaveBands;
    std::vector<double> window;
    double powerScale = 0.0;       // 1 / (sum of the window)^2
    std::vector<double> bandScale; // 1 / (bins in bin k's band)
    std::vector<int> bandLow, bandHigh;
    std::vector<double> dryFloorDb, wetFloorDb, bandWeight, binOffsetDb;
    // Bins activeLow .. activeHigh - 1 have a band weight above 0. The others get 0 dB in every
    // frame whatever their levels, so their levels are never worked out.
    int activeLow = 0;
    int activeHigh = 0;
    int active() const { return activeHigh - activeLow; }
};

// Per-thread scratch of the frame analysis.
struct Scratch
{
    StftFrame frame;
    std::vector<double> dryPower, wetPower, prefix, dryMean, wetMean;
};

// Per-bin kernels. Each has a plain loop and, where the machine has AVX2, a vector loop with the
// very same operations in the same order (no fused multiply-add), so the results never depend
// on which one runs.

// Bins from .. to - 1 of the two real frames packed in the n-point spectrum z, as
// splitPackedSpectrum has them: their powers times scale, and the second frame's bins.
void splitBinsPlain(const double* z, std::size_t n, std::size_t from, std::size_t to, double scale,
                    double* dryPower, double* wetPower, std::complex<double>* wetSpectrum)
{
    for (std::size_t k = from; k < to; ++k)
    {
        const std::size_t m = (n - k) & (n - 1);
        const double zr = z[2 * k], zi = z[2 * k + 1];
        const double mr = z[2 * m], mi = -z[2 * m + 1];
        const double dr = (zr + mr) * 0.5, di = (zi + mi) * 0.5;
        const double wr = (zi - mi) * 0.5, wi = (zr - mr) * -0.5;
        dryPower[k] = (dr * dr + di * di) * scale;
        wetPower[k] = (wr * wr + wi * wi) * scale;
        if (wetSpectrum != nullptr)
            wetSpectrum[k] = std::complex<double>(wr, wi);
    }
}

// The smoothed mean power over bins k - 1 .. k + 1 (the edge bins counting themselves twice),
// plus the level floor, for k = from .. to - 1 into mean[k - from].
void meanOfThreePlain(const double* p, int bins, int from, int to, double* mean)
{
    for (int k = from; k < to; ++k)
    {
        const double sum = p[std::max(k - 1, 0)] + p[k] + p[std::min(k + 1, bins - 1)];
        mean[k - from] = sum * (1.0 / 3.0) + levelFloor;
    }
}

struct GainInputs
{
    const double *dry, *wet, *dryFloor, *wetFloor, *weight, *offset, *acc;
    double margin, amount, perWindowFrame, limit;
};

// The gains of bins from .. count - 1 (indices into the inputs' active bins).
void gainsPlain(const GainInputs& in, int from, int count, double* out)
{
    for (int k = from; k < count; ++k)
    {
        const double d = in.dry[k];
        const double r = in.wet[k];
        const double h = clamp01((d - in.dryFloor[k] - in.margin) * (1.0 / fullPartAboveMarginDb)) *
                         clamp01((r - in.wetFloor[k] - in.margin) * (1.0 / fullPartAboveMarginDb)) *
                         in.weight[k];
        const double e = in.amount * (in.acc[k] * in.perWindowFrame + d - r);
        out[k] = h * clampTo(e, -in.limit, in.limit) - h * in.offset[k];
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define MIRELANE_BINS_AVX2 1
__attribute__((target("avx2"))) void splitBinsTwoAtATime(const double* z, std::size_t n, std::size_t bins,
                                                         double scale, double* dryPower, double* wetPower,
                                                         std::complex<double>* wetSpectrum)
{
    splitBinsPlain(z, n, 0, 1, scale, dryPower, wetPower, wetSpectrum);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d halfNegated = _mm256_set_pd(-0.5, 0.5, -0.5, 0.5);
    const __m256d negateImaginary = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
    const __m256d s = _mm256_set1_pd(scale);
    std::size_t k = 1;
    // Bins k and k + 1 against n - k and n - k - 1, up to bin n / 2 - 1.
    for (; k + 2 < bins; k += 2)
    {
        const __m256d zk = _mm256_loadu_pd(z + 2 * k);
        const __m256d mirrored =
            _mm256_xor_pd(_mm256_permute4x64_pd(_mm256_loadu_pd(z + 2 * (n - k - 1)), 0x4e), negateImaginary);
        const __m256d d = _mm256_mul_pd(_mm256_add_pd(zk, mirrored), half);
        const __m256d w = _mm256_mul_pd(_mm256_permute_pd(_mm256_sub_pd(zk, mirrored), 0x5), halfNegated);
        // dry k, wet k, dry k + 1, wet k + 1; then dry k, dry k + 1, wet k, wet k + 1.
        const __m256d powers = _mm256_permute4x64_pd(
            _mm256_mul_pd(_mm256_hadd_pd(_mm256_mul_pd(d, d), _mm256_mul_pd(w, w)), s), 0xd8);
        _mm_storeu_pd(dryPower + k, _mm256_castpd256_pd128(powers));
        _mm_storeu_pd(wetPower + k, _mm256_extractf128_pd(powers, 1));
        if (wetSpectrum != nullptr)
            _mm256_storeu_pd(reinterpret_cast<double*>(wetSpectrum + k), w);
    }
    splitBinsPlain(z, n, k, bins, scale, dryPower, wetPower, wetSpectrum);
}

__attribute__((target("avx2"))) void meanOfThreeFourAtATime(const double* p, int bins, int from, int to,
                                                            double* mean)
{
    const int first = std::min(std::max(from, 1), to);
    const int end = std::max(std::min(to, bins - 1), first);
    meanOfThreePlain(p, bins, from, first, mean);
    const __m256d third = _mm256_set1_pd(1.0 / 3.0);
    const __m256d floor = _mm256_set1_pd(levelFloor);
    int k = first;
    for (; k + 4 <= end; k += 4)
    {
        const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(p + k - 1), _mm256_loadu_pd(p + k)),
                                          _mm256_loadu_pd(p + k + 1));
        _mm256_storeu_pd(mean + (k - from), _mm256_add_pd(_mm256_mul_pd(sum, third), floor));
    }
    meanOfThreePlain(p, bins, k, to, mean + (k - from));
}

// clamp01 and clampTo as min(max(x, lo), hi): max(lo, x) and min(hi, x) in the vector unit's
// operand order return x for a NaN and for equal values, as std::max and std::min do.
__attribute__((target("avx2"))) inline __m256d clampFour(__m256d x, __m256d lo, __m256d hi)
{
    return _mm256_min_pd(hi, _mm256_max_pd(lo, x));
}

__attribute__((target("avx2"))) void gainsFourAtATime(const GainInputs& in, int count, double* out)
{
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d margin = _mm256_set1_pd(in.margin);
    const __m256d sixth = _mm256_set1_pd(1.0 / fullPartAboveMarginDb);
    const __m256d amount = _mm256_set1_pd(in.amount);
    const __m256d perFrame = _mm256_set1_pd(in.perWindowFrame);
    const __m256d limit = _mm256_set1_pd(in.limit), negativeLimit = _mm256_set1_pd(-in.limit);
    int k = 0;
    for (; k + 4 <= count; k += 4)
    {
        const __m256d d = _mm256_loadu_pd(in.dry + k);
        const __m256d r = _mm256_loadu_pd(in.wet + k);
        const __m256d hd = clampFour(
            _mm256_mul_pd(_mm256_sub_pd(_mm256_sub_pd(d, _mm256_loadu_pd(in.dryFloor + k)), margin), sixth),
            zero, one);
        const __m256d hr = clampFour(
            _mm256_mul_pd(_mm256_sub_pd(_mm256_sub_pd(r, _mm256_loadu_pd(in.wetFloor + k)), margin), sixth),
            zero, one);
        const __m256d h = _mm256_mul_pd(_mm256_mul_pd(hd, hr), _mm256_loadu_pd(in.weight + k));
        const __m256d e = _mm256_mul_pd(
            amount, _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(in.acc + k), perFrame), d), r));
        _mm256_storeu_pd(out + k, _mm256_sub_pd(_mm256_mul_pd(h, clampFour(e, negativeLimit, limit)),
                                                _mm256_mul_pd(h, _mm256_loadu_pd(in.offset + k))));
    }
    gainsPlain(in, k, count, out);
}
#endif

void splitBins(const double* z, std::size_t n, std::size_t bins, double scale, double* dryPower,
               double* wetPower, std::complex<double>* wetSpectrum)
{
#ifdef MIRELANE_BINS_AVX2
    if (avx2InUse() && n >= 4)
    {
        splitBinsTwoAtATime(z, n, bins, scale, dryPower, wetPower, wetSpectrum);
        return;
    }
#endif
    splitBinsPlain(z, n, 0, bins, scale, dryPower, wetPower, wetSpectrum);
}

void meanOfThree(const double* p, int bins, int from, int to, double* mean)
{
#ifdef MIRELANE_BINS_AVX2
    if (avx2InUse())
    {
        meanOfThreeFourAtATime(p, bins, from, to, mean);
        return;
    }
#endif
    meanOfThreePlain(p, bins, from, to, mean);
}

void gainsOfBins(const GainInputs& in, int count, double* out)
{
#ifdef MIRELANE_BINS_AVX2
    if (avx2InUse())
    {
        gainsFourAtATime(in, count, out);
        return;
    }
#endif
    gainsPlain(in, 0, count, out);
}

// The smoothed mean power (plus the level floor) of every active bin into mean.
// Both takes' smoothed mean powers (plus the level floor) of every active bin into dryMean and
// wetMean. Octave bands take the difference of running sums at the band's edges; the two
// takes' sums run side by side.
void meanPowers(const Setup& s, Scratch& scratch)
{
    const int b = s.bins;
    const double* dry = scratch.dryPower.data();
    const double* wet = scratch.wetPower.data();
    double* dryMean = scratch.dryMean.data();
    double* wetMean = scratch.wetMean.data();
    if (!s.octaveBands)
    {
        meanOfThree(dry, b, s.activeLow, s.activeHigh, dryMean);
        meanOfThree(wet, b, s.activeLow, s.activeHigh, wetMean);
        return;
    }
    scratch.prefix.resize(2 * (static_cast<std::size_t>(b) + 1));
    double* dryPrefix = scratch.prefix.data();
    double* wetPrefix = dryPrefix + b + 1;
    dryPrefix[0] = 0.0;
    wetPrefix[0] = 0.0;
    for (int k = 0; k < b; ++k)
    {
        dryPrefix[k + 1] = dryPrefix[k] + dry[k];
        wetPrefix[k + 1] = wetPrefix[k] + wet[k];
    }
    const int* low = s.bandLow.data() + s.activeLow;
    const int* high = s.bandHigh.data() + s.activeLow;
    const double* scale = s.bandScale.data() + s.activeLow;
    for (int i = 0; i < s.active(); ++i)
    {
        dryMean[i] = (dryPrefix[high[i]] - dryPrefix[low[i]]) * scale[i] + levelFloor;
        wetMean[i] = (wetPrefix[high[i]] - wetPrefix[low[i]]) * scale[i] + levelFloor;
    }
}

// Both takes' frame t in one transform: their powers and smoothed mean powers in scratch, the
// active bins' levels into the rows, and the restored take's bins into wetSpectrum if given.
void analyseFrame(const Setup& s, int t, Scratch& scratch, double* dryLevels, double* wetLevels,
                  std::complex<double>* wetSpectrum)
{
    const auto frame = static_cast<std::size_t>(t);
    const auto length = static_cast<std::size_t>(s.length);
    analyseFramePair(s.dry, length, frame, s.wet, length, frame, length, static_cast<std::size_t>(s.hop),
                     s.window, scratch.frame);
    const auto b = static_cast<std::size_t>(s.bins);
    const auto a = static_cast<std::size_t>(s.active());
    scratch.dryPower.resize(b);
    scratch.wetPower.resize(b);
    scratch.dryMean.resize(a);
    scratch.wetMean.resize(a);
    splitBins(reinterpret_cast<const double*>(scratch.frame.data()), static_cast<std::size_t>(s.size), b,
              s.powerScale, scratch.dryPower.data(), scratch.wetPower.data(), wetSpectrum);
    meanPowers(s, scratch);
    powersToDecibels(scratch.dryMean.data(), dryLevels, a);
    powersToDecibels(scratch.wetMean.data(), wetLevels, a);
}

// The rings of the last few frames' levels and restored powers (active bins only), and the
// restored take's spectra when the synthesis wants them, filled lazily in frame order.
class Rings
{
  public:
    Rings(const Setup& setup, int firstFrame, bool keepSpectra)
        : s(setup), depth(setup.windowFrames + 8), last(firstFrame - 1),
          dryLevels(static_cast<std::size_t>(depth) * static_cast<std::size_t>(setup.active())),
          wetLevels(dryLevels.size()), wetPower(dryLevels.size()),
          acc(static_cast<std::size_t>(setup.active()))
    {
        if (keepSpectra)
            spectra.resize(static_cast<std::size_t>(depth) * static_cast<std::size_t>(setup.bins));
    }

    // The gains in dB of frame t, with the offsets in force, into out[activeLow .. activeHigh - 1];
    // the other bins of out are left alone.
    void gains(int t, double* out)
    {
        const int a = s.active();
        const int wanted = std::min(s.frames - 1, t + s.after);
        while (last < wanted)
        {
            ++last;
            analyseFrame(s, last, scratch, row(dryLevels, last), row(wetLevels, last),
                         spectra.empty() ? nullptr : spectrum(last));
            std::copy(scratch.wetPower.begin() + s.activeLow, scratch.wetPower.begin() + s.activeHigh,
                      row(wetPower, last));
        }

        // The window's summed difference slides along with t, summed afresh now and then so
        // that rounding never builds up.
        if (t == accFrame + 1 && slides < slidesBetweenSums)
        {
            const double* rIn = row(wetLevels, std::min(t + s.after, s.frames - 1));
            const double* dIn = row(dryLevels, std::min(t + s.after, s.frames - 1));
            const double* rOut = row(wetLevels, std::max(t - 1 - s.before, 0));
            const double* dOut = row(dryLevels, std::max(t - 1 - s.before, 0));
            for (int k = 0; k < a; ++k)
                acc[static_cast<std::size_t>(k)] += (rIn[k] - dIn[k]) - (rOut[k] - dOut[k]);
            ++slides;
        }
        else if (t != accFrame)
        {
            std::fill(acc.begin(), acc.end(), 0.0);
            for (int i = t - s.before; i <= t + s.after; ++i)
            {
                const int j = std::clamp(i, 0, s.frames - 1);
                const double* r = row(wetLevels, j);
                const double* d = row(dryLevels, j);
                for (int k = 0; k < a; ++k)
                    acc[static_cast<std::size_t>(k)] += r[k] - d[k];
            }
            slides = 0;
        }
        accFrame = t;

        const GainInputs in{row(dryLevels, t),
                            row(wetLevels, t),
                            s.dryFloorDb.data() + s.activeLow,
                            s.wetFloorDb.data() + s.activeLow,
                            s.bandWeight.data() + s.activeLow,
                            s.binOffsetDb.data() + s.activeLow,
                            acc.data(),
                            s.marginDb,
                            s.amount,
                            1.0 / s.windowFrames,
                            s.limitDb};
        gainsOfBins(in, a, out + s.activeLow);
    }

    // The restored take's raw power (active bins) and bins 0 .. N/2 of a frame still held.
    const double* power(int t) { return row(wetPower, t); }
    const std::complex<double>* restoredSpectrum(int t) { return spectrum(t); }

  private:
    double* row(std::vector<double>& ring, int frame)
    {
        return ring.data() + static_cast<std::size_t>(frame % depth) * static_cast<std::size_t>(s.active());
    }
    std::complex<double>* spectrum(int frame)
    {
        return spectra.data() + static_cast<std::size_t>(frame % depth) * static_cast<std::size_t>(s.bins);
    }

    const Setup& s;
    int depth;
    int last;
    std::vector<double> dryLevels, wetLevels, wetPower, acc;
    std::vector<std::complex<double>> spectra;
    int accFrame = -2;
    int slides = 0;
    Scratch scratch;
};

// Runs work(group) for every group on the pool, each thread taking the next group as soon as it
// is done with one, so a thread held up elsewhere never holds the others back. What a group
// computes depends on the group alone.
template <typename Work> void forEachGroup(int groups, const Work& work)
{
    std::atomic<int> next{0};
    parallelFor(groups, 1,
                [&](int, int)
                {
                    for (int g = next.fetch_add(1); g < groups; g = next.fetch_add(1))
                        work(g);
                });
}

// The histogram cell of a level: trunc((level + 200) * 4) held to 0 .. 1199. Next to a cell's
// edge the library's logarithm of the mean power decides, as the level's definition has it.
std::uint16_t cellOf(double level, double mean)
{
    constexpr double nearEdge = 1e-6;
    double position = (level - histogramFloorDb) * cellsPerDb;
    if (!(position >= -nearEdge))
        return 0;
    if (position >= histogramCells - 1 + nearEdge)
        return histogramCells - 1;
    const auto cell = static_cast<int>(position);
    const double fraction = position - cell;
    if (fraction < nearEdge || fraction > 1.0 - nearEdge)
    {
        position = (10.0 * std::log10(mean) - histogramFloorDb) * cellsPerDb;
        return static_cast<std::uint16_t>(
            std::clamp(std::trunc(position), 0.0, static_cast<double>(histogramCells - 1)));
    }
    return static_cast<std::uint16_t>(cell);
}

void noiseFloors(Setup& s, int groups)
{
    const auto a = static_cast<std::size_t>(s.active());
    const std::size_t cells = a * histogramCells;
    std::vector<std::uint32_t> histogram(2 * cells, 0);
    std::mutex merge;
    std::atomic<int> next{0};
    parallelFor(groups, 1,
                [&](int, int)
                {
                    int group = next.fetch_add(1);
                    if (group >= groups)
                        return;
                    std::vector<std::uint32_t> local(2 * cells, 0);
                    std::vector<double> dryLevels(a), wetLevels(a);
                    Scratch scratch;
                    // The cells of a few frames are noted bin by bin and then counted bin by
                    // bin, so that each bin's row of counters is fetched once per few frames.
                    constexpr std::size_t framesPerCount = 64;
                    std::vector<std::uint16_t> noted(2 * a * framesPerCount);
                    std::size_t held = 0;
                    auto note = [&](std::size_t first, const std::vector<double>& levels,
                                    const std::vector<double>& means)
                    {
                        for (std::size_t k = 0; k < a; ++k)
                            noted[(first + k) * framesPerCount + held] = cellOf(levels[k], means[k]);
                    };
                    auto count = [&]
                    {
                        for (std::size_t k = 0; k < 2 * a; ++k)
                        {
                            std::uint32_t* row = local.data() + k * histogramCells;
                            const std::uint16_t* cellsOfBin = noted.data() + k * framesPerCount;
                            for (std::size_t f = 0; f < held; ++f)
                                ++row[cellsOfBin[f]];
                        }
                        held = 0;
                    };
                    for (; group < groups; group = next.fetch_add(1))
                    {
                        const int end = std::min(s.frames, (group + 1) * framesPerGroup);
                        for (int t = group * framesPerGroup; t < end; ++t)
                        {
                            analyseFrame(s, t, scratch, dryLevels.data(), wetLevels.data(), nullptr);
                            note(0, dryLevels, scratch.dryMean);
                            note(a, wetLevels, scratch.wetMean);
                            if (++held == framesPerCount)
                                count();
                        }
                    }
                    count();
                    const std::lock_guard<std::mutex> guard(merge);
                    for (std::size_t i = 0; i < local.size(); ++i)
                        histogram[i] += local[i];
                });

    // The 10th percentile of each bin's frame levels, to the centre of its 0.25 dB cell.
    const double mark = 1.0 + 0.1 * (s.frames - 1);
    auto floorOf = [&](const std::uint32_t* row)
    {
        double running = 0.0;
        for (int c = 0; c < histogramCells; ++c)
        {
            running += row[c];
            if (running >= mark)
                return (c + 0.5) / cellsPerDb + histogramFloorDb;
        }
        return (histogramCells - 0.5) / cellsPerDb + histogramFloorDb;
    };
    s.dryFloorDb.assign(static_cast<std::size_t>(s.bins), 0.0);
    s.wetFloorDb.assign(static_cast<std::size_t>(s.bins), 0.0);
    for (std::size_t k = 0; k < a; ++k)
    {
        s.dryFloorDb[static_cast<std::size_t>(s.activeLow) + k] =
            floorOf(histogram.data() + k * histogramCells);
        s.wetFloorDb[static_cast<std::size_t>(s.activeLow) + k] =
            floorOf(histogram.data() + cells + k * histogramCells);
    }
}
} // namespace

double spectralDynamicsBandWeight(double f, double lowHz, double highHz)
{
    return clamp01((f - 0.7 * lowHz) / (0.3 * lowHz)) * clamp01((1.2 * highHz - f) / (0.2 * highHz));
}

std::vector<float> matchSpectralDynamics(const std::vector<float>& dry, const std::vector<float>& wet,
                                         double amount, double windowSeconds, double limitDb, double lowHz,
                                         double highHz, double marginDb, int fftSize, int hop,
                                         double octaveWidth)
{
    std::vector<float> result = wet;
    matchSpectralDynamicsInto(dry.data(), wet.data(), std::min(dry.size(), wet.size()), amount, windowSeconds,
                              limitDb, lowHz, highHz, marginDb, fftSize, hop, octaveWidth, result.data());
    return result;
}

void matchSpectralDynamicsInto(const float* dry, const float* wet, std::size_t sharedLength, double amount,
                               double windowSeconds, double limitDb, double lowHz, double highHz,
                               double marginDb, int fftSize, int hop, double octaveWidth, float* out)
{
    const int length = static_cast<int>(sharedLength);
    if (length < fftSize || amount <= 0.0)
    {
        std::copy(wet, wet + sharedLength, out);
        return;
    }

    const int paddedLength = length + (hop - length % hop) % hop;
    const int counted = static_cast<int>(windowSeconds * rate / hop);
    const int windowFrames = counted > 3 ? counted : 3;
    Setup s{dry,
            wet,
            amount,
            limitDb,
            marginDb,
            fftSize,
            fftSize / 2 + 1,
            hop,
            length,
            paddedLength / hop + 1,
            windowFrames,
            windowFrames / 2,
            windowFrames - windowFrames / 2 - 1,
            octaveWidth > 0.0,
            sqrtHannWindow(static_cast<std::size_t>(fftSize))};
    double windowSum = 0.0;
    for (double w : s.window)
        windowSum += w;
    s.powerScale = 1.0 / (windowSum * windowSum);
    const auto b = static_cast<std::size_t>(s.bins);
    auto binHz = [&](int k) { return k * rate / fftSize; };

    if (s.octaveBands)
    {
        auto firstBinFrom = [&](double f)
        {
            for (int i = 0; i < s.bins; ++i)
                if (binHz(i) >= f)
                    return i;
            return s.bins;
        };
        s.bandLow.resize(b);
        s.bandHigh.resize(b);
        for (int k = 0; k < s.bins; ++k)
        {
            const double f = binHz(k);
            const int lo = firstBinFrom(f * std::pow(2.0, -octaveWidth / 2.0));
            const int hi = firstBinFrom(f * std::pow(2.0, octaveWidth / 2.0));
            s.bandLow[static_cast<std::size_t>(k)] = lo;
            s.bandHigh[static_cast<std::size_t>(k)] = std::max(hi, lo + 1);
            s.bandScale.push_back(1.0 / (s.bandHigh[static_cast<std::size_t>(k)] - lo));
        }
    }

    s.bandWeight.resize(b);
    for (int k = 0; k < s.bins; ++k)
        s.bandWeight[static_cast<std::size_t>(k)] = spectralDynamicsBandWeight(binHz(k), lowHz, highHz);
    for (int k = 0; k < s.bins; ++k)
        if (!(s.bandWeight[static_cast<std::size_t>(k)] == 0.0))
        {
            s.activeLow = s.activeLow < s.activeHigh ? s.activeLow : k;
            s.activeHigh = k + 1;
        }
    s.binOffsetDb.assign(b, 0.0);

    // Fixed groups of an even number of frames.
    const int groupFrames = framesPerGroup;
    const int groups = (s.frames + groupFrames - 1) / groupFrames;
    noiseFloors(s, groups);

    auto groupStart = [&](int g) { return g * groupFrames; };
    auto groupEnd = [&](int g) { return std::min(s.frames, (g + 1) * groupFrames); };

    // First pass: how far the gains would move each bin's total restored energy.
    const auto a = static_cast<std::size_t>(s.active());
    const auto low = static_cast<std::size_t>(s.activeLow);
    std::vector<double> groupSums(2 * a * static_cast<std::size_t>(groups), 0.0);
    forEachGroup(groups,
                 [&](int group)
                 {
                     std::vector<double> g(b, 0.0), factors(a);
                     double* changed = groupSums.data() + 2 * a * static_cast<std::size_t>(group);
                     double* total = changed + a;
                     const int t0 = groupStart(group);
                     Rings rings(s, std::max(0, t0 - s.before), false);
                     for (int t = t0; t < groupEnd(group); ++t)
                     {
                         rings.gains(t, g.data());
                         const double* p = rings.power(t);
                         decibelsToFactors(g.data() + low, 10.0, factors.data(), a);
                         for (std::size_t k = 0; k < a; ++k)
                         {
                             changed[k] += factors[k] * p[k];
                             total[k] += p[k];
                         }
                     }
                 });
    for (std::size_t k = 0; k < a; ++k)
    {
        double changed = 0.0, total = 0.0;
        for (int group = 0; group < groups; ++group)
        {
            changed += groupSums[2 * a * static_cast<std::size_t>(group) + k];
            total += groupSums[2 * a * static_cast<std::size_t>(group) + a + k];
        }
        s.binOffsetDb[low + k] = 10.0 * std::log10((1e-30 + changed) / (1e-30 + total));
    }
    groupSums = {};

    // Second pass: the restored take resynthesised with each frame's gain the mean of its own
    // and its neighbours', from the spectra that the analysis kept. A group adds its frames
    // straight into the output up to where the next group's first frame starts, and what
    // reaches beyond into a spill of its own, added once all groups are done; so groups never
    // write to the same place. Each group clears its own stretch of the output first.
    const auto outLength = static_cast<std::size_t>(paddedLength + fftSize);
    const std::unique_ptr<double[]> sum(new double[outLength]);
    const auto spillLength = static_cast<std::size_t>(std::max(fftSize - hop, 0));
    std::vector<double> spillOut(spillLength * static_cast<std::size_t>(groups), 0.0);
    auto synthesiseGroup = [&](int group)
    {
        const int t0 = groupStart(group);
        const int t1 = groupEnd(group);
        Rings rings(s, std::max(0, t0 - 1 - s.before), true);
        // Gains of frames t - 1 .. t + 2 around the pair (t, t + 1); bins outside the active
        // ones stay at 0 dB.
        std::vector<double> gains(4 * b, 0.0);
        double* g[4] = {&gains[0], &gains[b], &gains[2 * b], &gains[3 * b]};
        auto gainsOf = [&](int t, double* into)
        {
            if (t < 0)
                t = 0;
            if (t > s.frames - 1)
                t = s.frames - 1;
            rings.gains(t, into);
        };
        const bool lastGroup = group == groups - 1;
        const std::size_t limit =
            lastGroup ? outLength : static_cast<std::size_t>(t1) * static_cast<std::size_t>(hop);
        const std::size_t spillStart = spillLength * static_cast<std::size_t>(group);
        std::fill(sum.get() + static_cast<std::size_t>(t0) * static_cast<std::size_t>(hop), sum.get() + limit,
                  0.0);
        StftFrame packed(static_cast<std::size_t>(fftSize)), first(static_cast<std::size_t>(fftSize)),
            second(static_cast<std::size_t>(fftSize));
        // Each frame's applied gain in dB times 3 (the sum of three frames' gains), then its
        // amplitude factor.
        std::vector<double> summed(2 * b), factors(2 * b);
        gainsOf(t0 - 1, g[0]);
        gainsOf(t0, g[1]);
        for (int t = t0; t < t1; t += 2)
        {
            const bool pair = t + 1 < t1;
            // The frame after the last one stands in with the last one's gains.
            if (t + 1 < s.frames)
                gainsOf(t + 1, g[2]);
            else
                std::copy(g[1], g[1] + b, g[2]);
            if (t + 2 < s.frames)
                gainsOf(t + 2, g[3]);
            else
                std::copy(g[2], g[2] + b, g[3]);

            const std::complex<double>* x0 = rings.restoredSpectrum(t);
            const std::complex<double>* x1 = pair ? rings.restoredSpectrum(t + 1) : nullptr;
            for (std::size_t k = 0; k < b; ++k)
            {
                summed[k] = g[0][k] + g[1][k] + g[2][k];
                summed[b + k] = g[1][k] + g[2][k] + g[3][k];
            }
            decibelsToFactors(summed.data(), 60.0, factors.data(), pair ? 2 * b : b);
            for (std::size_t k = 0; k < b; ++k)
            {
                first[k] = x0[k] * factors[k];
                second[k] = pair ? x1[k] * factors[b + k] : std::complex<double>();
            }
            inverseFramePair(first, second, packed);

            const double* z = reinterpret_cast<const double*>(packed.data());
            for (int f = 0; f < (pair ? 2 : 1); ++f)
            {
                const auto start = static_cast<std::size_t>((t + f) * hop);
                const auto size = static_cast<std::size_t>(fftSize);
                const std::size_t direct = limit > start ? std::min(size, limit - start) : 0;
                double* o = sum.get() + start;
                for (std::size_t k = 0; k < direct; ++k)
                    o[k] += z[2 * k + static_cast<std::size_t>(f)] * s.window[k];
                for (std::size_t k = direct; k < size; ++k)
                    spillOut[spillStart + start + k - limit] +=
                        z[2 * k + static_cast<std::size_t>(f)] * s.window[k];
            }
            std::rotate(g, g + 2, g + 4);
        }
    };
    forEachGroup(groups, synthesiseGroup);
    for (int group = 0; group + 1 < groups; ++group)
    {
        const std::size_t limit = static_cast<std::size_t>(groupEnd(group)) * static_cast<std::size_t>(hop);
        for (std::size_t i = 0; i < spillLength && limit + i < outLength; ++i)
            sum[limit + i] += spillOut[spillLength * static_cast<std::size_t>(group) + i];
    }

    // The summed squared window at a position is that of the frames reaching it, added in
    // frame order: worked out here rather than accumulated beside the output.
    const auto half = static_cast<std::size_t>(fftSize / 2);
    const auto size = static_cast<std::size_t>(fftSize);
    const auto step = static_cast<std::size_t>(hop);
    const auto lastFrame = static_cast<std::size_t>(s.frames - 1);
    parallelFor(length, 16384,
                [&](int begin, int end)
                {
                    for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i)
                    {
                        const std::size_t position = i + half;
                        const std::size_t firstFrame =
                            position + 1 > size ? (position + 1 - size + step - 1) / step : 0;
                        const std::size_t endFrame = std::min(lastFrame, position / step) + 1;
                        double d = 0.0;
                        for (std::size_t t = firstFrame; t < endFrame; ++t)
                        {
                            const double w = s.window[position - t * step];
                            d += w * w;
                        }
                        out[i] = static_cast<float>(sum[position] / (d > 1e-10 ? d : 1.0));
                    }
                });
}
