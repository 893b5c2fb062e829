#include "restorer/spectral_dynamics.h"

#include "dsp/parallel_for.h"
#include "dsp/stft.h"
#include "dsp/stft_levels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>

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

// 10^(db / divisor), exact for the many bins that get no gain.
double powerOfTen(double db, double divisor)
{
    return db == 0.0 ? 1.0 : std::pow(10.0, db / divisor);
}

struct Setup
{
    const std::vector<float>& dry;
    const std::vector<float>& wet;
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
    double powerScale = 0.0; // 1 / (sum of the window)^2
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

// The smoothed mean power (plus the level floor) of every active bin into mean.
void meanPowers(const Setup& s, const std::vector<double>& p, std::vector<double>& prefix, double* mean)
{
    const int b = s.bins;
    if (s.octaveBands)
    {
        prefix.resize(static_cast<std::size_t>(b) + 1);
        prefix[0] = 0.0;
        for (int k = 0; k < b; ++k)
            prefix[static_cast<std::size_t>(k) + 1] =
                prefix[static_cast<std::size_t>(k)] + p[static_cast<std::size_t>(k)];
        for (int k = s.activeLow; k < s.activeHigh; ++k)
        {
            const int lo = s.bandLow[static_cast<std::size_t>(k)];
            const int hi = s.bandHigh[static_cast<std::size_t>(k)];
            mean[k - s.activeLow] =
                (prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)]) *
                    s.bandScale[static_cast<std::size_t>(k)] +
                levelFloor;
        }
        return;
    }
    for (int k = s.activeLow; k < s.activeHigh; ++k)
    {
        const double sum = p[static_cast<std::size_t>(std::max(k - 1, 0))] + p[static_cast<std::size_t>(k)] +
                           p[static_cast<std::size_t>(std::min(k + 1, b - 1))];
        mean[k - s.activeLow] = sum * (1.0 / 3.0) + levelFloor;
    }
}

// Both takes' frame t in one transform: their powers and smoothed mean powers in scratch, the
// active bins' levels into the rows, and the restored take's bins into wetSpectrum if given.
void analyseFrame(const Setup& s, int t, Scratch& scratch, double* dryLevels, double* wetLevels,
                  std::complex<double>* wetSpectrum)
{
    const auto frame = static_cast<std::size_t>(t);
    analyseFramePair(s.dry, frame, s.wet, frame, static_cast<std::size_t>(s.length),
                     static_cast<std::size_t>(s.hop), s.window, scratch.frame);
    const auto b = static_cast<std::size_t>(s.bins);
    const auto a = static_cast<std::size_t>(s.active());
    scratch.dryPower.resize(b);
    scratch.wetPower.resize(b);
    scratch.dryMean.resize(a);
    scratch.wetMean.resize(a);
    // The two real frames out of the packed spectrum, as splitPackedSpectrum does it.
    const double* z = reinterpret_cast<const double*>(scratch.frame.data());
    const std::size_t mask = static_cast<std::size_t>(s.size) - 1;
    double* dryPower = scratch.dryPower.data();
    double* wetPower = scratch.wetPower.data();
    for (std::size_t k = 0; k < b; ++k)
    {
        const std::size_t m = (static_cast<std::size_t>(s.size) - k) & mask;
        const double zr = z[2 * k], zi = z[2 * k + 1];
        const double mr = z[2 * m], mi = -z[2 * m + 1];
        const double dr = (zr + mr) * 0.5, di = (zi + mi) * 0.5;
        const double wr = (zi - mi) * 0.5, wi = (zr - mr) * -0.5;
        dryPower[k] = (dr * dr + di * di) * s.powerScale;
        wetPower[k] = (wr * wr + wi * wi) * s.powerScale;
        if (wetSpectrum != nullptr)
            wetSpectrum[k] = std::complex<double>(wr, wi);
    }
    meanPowers(s, scratch.dryPower, scratch.prefix, scratch.dryMean.data());
    meanPowers(s, scratch.wetPower, scratch.prefix, scratch.wetMean.data());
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
          wetLevels(dryLevels.size()), wetPower(dryLevels.size()), acc(static_cast<std::size_t>(setup.active()))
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

        const double* dryRow = row(dryLevels, t);
        const double* wetRow = row(wetLevels, t);
        const double* dryFloor = s.dryFloorDb.data() + s.activeLow;
        const double* wetFloor = s.wetFloorDb.data() + s.activeLow;
        const double* weight = s.bandWeight.data() + s.activeLow;
        const double* offset = s.binOffsetDb.data() + s.activeLow;
        double* into = out + s.activeLow;
        const double perWindowFrame = 1.0 / s.windowFrames;
        for (int k = 0; k < a; ++k)
        {
            const double d = dryRow[k];
            const double r = wetRow[k];
            const double h = clamp01((d - dryFloor[k] - s.marginDb) * (1.0 / fullPartAboveMarginDb)) *
                             clamp01((r - wetFloor[k] - s.marginDb) * (1.0 / fullPartAboveMarginDb)) * weight[k];
            const double e = s.amount * (acc[static_cast<std::size_t>(k)] * perWindowFrame + d - r);
            into[k] = h * clampTo(e, -s.limitDb, s.limitDb) - h * offset[k];
        }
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
                    auto count = [&](std::uint32_t* rows, const std::vector<double>& levels,
                                     const std::vector<double>& means)
                    {
                        for (std::size_t k = 0; k < a; ++k)
                        {
                            double position = (levels[k] - histogramFloorDb) * cellsPerDb;
                            // Next to a cell's edge the library's logarithm decides the cell.
                            if (std::abs(position - std::nearbyint(position)) < 1e-6)
                                position = (10.0 * std::log10(means[k]) - histogramFloorDb) * cellsPerDb;
                            const double cell =
                                std::clamp(std::trunc(position), 0.0, static_cast<double>(histogramCells - 1));
                            ++rows[k * histogramCells + static_cast<std::size_t>(cell)];
                        }
                    };
                    for (; group < groups; group = next.fetch_add(1))
                    {
                        const int end = std::min(s.frames, (group + 1) * framesPerGroup);
                        for (int t = group * framesPerGroup; t < end; ++t)
                        {
                            analyseFrame(s, t, scratch, dryLevels.data(), wetLevels.data(), nullptr);
                            count(local.data(), dryLevels, scratch.dryMean);
                            count(local.data() + cells, wetLevels, scratch.wetMean);
                        }
                    }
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
        s.dryFloorDb[static_cast<std::size_t>(s.activeLow) + k] = floorOf(histogram.data() + k * histogramCells);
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
    const int length = static_cast<int>(std::min(dry.size(), wet.size()));
    if (length < fftSize || amount <= 0.0)
        return wet;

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
                     std::vector<double> g(b, 0.0);
                     double* changed = &groupSums[2 * a * static_cast<std::size_t>(group)];
                     double* total = changed + a;
                     const int t0 = groupStart(group);
                     Rings rings(s, std::max(0, t0 - s.before), false);
                     for (int t = t0; t < groupEnd(group); ++t)
                     {
                         rings.gains(t, g.data());
                         const double* p = rings.power(t);
                         const double* gain = g.data() + low;
                         for (std::size_t k = 0; k < a; ++k)
                         {
                             changed[k] += powerOfTen(gain[k], 10.0) * p[k];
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
    // write to the same place.
    const auto outLength = static_cast<std::size_t>(paddedLength + fftSize);
    std::vector<double> out(outLength, 0.0), weights(outLength, 0.0);
    const auto spillLength = static_cast<std::size_t>(std::max(fftSize - hop, 0));
    std::vector<double> spillOut(spillLength * static_cast<std::size_t>(groups), 0.0);
    std::vector<double> spillWeights(spillOut.size(), 0.0);
    std::vector<double> squaredWindow(static_cast<std::size_t>(fftSize));
    for (std::size_t k = 0; k < squaredWindow.size(); ++k)
        squaredWindow[k] = s.window[k] * s.window[k];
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
        StftFrame packed(static_cast<std::size_t>(fftSize)), first(static_cast<std::size_t>(fftSize)),
            second(static_cast<std::size_t>(fftSize));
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
                first[k] = x0[k] * powerOfTen(g[0][k] + g[1][k] + g[2][k], 60.0);
                second[k] = pair ? x1[k] * powerOfTen(g[1][k] + g[2][k] + g[3][k], 60.0) : std::complex<double>();
            }
            inverseFramePair(first, second, packed);

            const double* z = reinterpret_cast<const double*>(packed.data());
            for (int f = 0; f < (pair ? 2 : 1); ++f)
            {
                const auto start = static_cast<std::size_t>((t + f) * hop);
                const auto size = static_cast<std::size_t>(fftSize);
                const std::size_t direct = limit > start ? std::min(size, limit - start) : 0;
                double* o = out.data() + start;
                double* w = weights.data() + start;
                for (std::size_t k = 0; k < direct; ++k)
                {
                    o[k] += z[2 * k + static_cast<std::size_t>(f)] * s.window[k];
                    w[k] += squaredWindow[k];
                }
                for (std::size_t k = direct; k < size; ++k)
                {
                    spillOut[spillStart + start + k - limit] += z[2 * k + static_cast<std::size_t>(f)] * s.window[k];
                    spillWeights[spillStart + start + k - limit] += squaredWindow[k];
                }
            }
            std::rotate(g, g + 2, g + 4);
        }
    };
    forEachGroup(groups, synthesiseGroup);
    for (int group = 0; group + 1 < groups; ++group)
    {
        const std::size_t limit = static_cast<std::size_t>(groupEnd(group)) * static_cast<std::size_t>(hop);
        for (std::size_t i = 0; i < spillLength && limit + i < outLength; ++i)
        {
            out[limit + i] += spillOut[spillLength * static_cast<std::size_t>(group) + i];
            weights[limit + i] += spillWeights[spillLength * static_cast<std::size_t>(group) + i];
        }
    }

    std::vector<float> result = wet;
    const auto half = static_cast<std::size_t>(fftSize / 2);
    for (std::size_t i = 0; i < static_cast<std::size_t>(length); ++i)
    {
        const double d = weights[i + half];
        result[i] = static_cast<float>(out[i + half] / (d > 1e-10 ? d : 1.0));
    }
    return result;
}
