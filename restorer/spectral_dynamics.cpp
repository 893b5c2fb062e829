#include "restorer/spectral_dynamics.h"

#include "dsp/parallel_for.h"
#include "dsp/stft.h"

#include <algorithm>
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

double clamp01(double x)
{
    return std::clamp(x, 0.0, 1.0);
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
    double windowSumSquared = 0.0;
    std::vector<int> bandLow, bandHigh;
    std::vector<double> dryFloorDb, wetFloorDb, bandWeight, binOffsetDb;
};

// Per-thread scratch of the frame analysis.
struct Scratch
{
    StftFrame frame;
    std::vector<double> dryPower, wetPower, prefix;
};

void levelsFromPower(const Setup& s, const std::vector<double>& p, std::vector<double>& prefix, double* out)
{
    const int b = s.bins;
    if (s.octaveBands)
    {
        prefix.resize(static_cast<std::size_t>(b) + 1);
        prefix[0] = 0.0;
        for (int k = 0; k < b; ++k)
            prefix[static_cast<std::size_t>(k) + 1] =
                prefix[static_cast<std::size_t>(k)] + p[static_cast<std::size_t>(k)];
        for (int k = 0; k < b; ++k)
        {
            const int lo = s.bandLow[static_cast<std::size_t>(k)];
            const int hi = s.bandHigh[static_cast<std::size_t>(k)];
            out[k] =
                10.0 *
                std::log10((prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)]) /
                               (hi - lo) +
                           levelFloor);
        }
        return;
    }
    for (int k = 0; k < b; ++k)
    {
        const double sum = p[static_cast<std::size_t>(std::max(k - 1, 0))] + p[static_cast<std::size_t>(k)] +
                           p[static_cast<std::size_t>(std::min(k + 1, b - 1))];
        out[k] = 10.0 * std::log10(sum / 3 + levelFloor);
    }
}

// Both takes' frame t in one transform: their powers in scratch, their levels into the rows.
void analyseFrame(const Setup& s, int t, Scratch& scratch, double* dryLevels, double* wetLevels)
{
    const auto frame = static_cast<std::size_t>(t);
    analyseFramePair(s.dry, frame, s.wet, frame, static_cast<std::size_t>(s.length),
                     static_cast<std::size_t>(s.hop), s.window, scratch.frame);
    scratch.dryPower.resize(static_cast<std::size_t>(s.bins));
    scratch.wetPower.resize(static_cast<std::size_t>(s.bins));
    for (int k = 0; k < s.bins; ++k)
    {
        std::complex<double> d, w;
        splitPackedSpectrum(scratch.frame, static_cast<std::size_t>(k), d, w);
        scratch.dryPower[static_cast<std::size_t>(k)] = std::norm(d) / s.windowSumSquared;
        scratch.wetPower[static_cast<std::size_t>(k)] = std::norm(w) / s.windowSumSquared;
    }
    levelsFromPower(s, scratch.dryPower, scratch.prefix, dryLevels);
    levelsFromPower(s, scratch.wetPower, scratch.prefix, wetLevels);
}

// The rings of the last few frames' levels and restored powers, filled lazily in frame order.
class Rings
{
  public:
    Rings(const Setup& setup, int firstFrame)
        : s(setup), depth(setup.windowFrames + 8), last(firstFrame - 1),
          dryLevels(static_cast<std::size_t>(depth) * static_cast<std::size_t>(setup.bins)),
          wetLevels(dryLevels.size()), wetPower(dryLevels.size()), acc(static_cast<std::size_t>(setup.bins))
    {
    }

    // The gains in dB of frame t, with the offsets in force.
    void gains(int t, double* out)
    {
        const int b = s.bins;
        const int wanted = std::min(s.frames - 1, t + s.after);
        while (last < wanted)
        {
            ++last;
            analyseFrame(s, last, scratch, row(dryLevels, last), row(wetLevels, last));
            std::copy(scratch.wetPower.begin(), scratch.wetPower.end(), row(wetPower, last));
        }

        // The window's summed difference slides along with t, summed afresh now and then so
        // that rounding never builds up.
        if (t == accFrame + 1 && slides < slidesBetweenSums)
        {
            const double* rIn = row(wetLevels, std::min(t + s.after, s.frames - 1));
            const double* dIn = row(dryLevels, std::min(t + s.after, s.frames - 1));
            const double* rOut = row(wetLevels, std::max(t - 1 - s.before, 0));
            const double* dOut = row(dryLevels, std::max(t - 1 - s.before, 0));
            for (int k = 0; k < b; ++k)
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
                for (int k = 0; k < b; ++k)
                    acc[static_cast<std::size_t>(k)] += r[k] - d[k];
            }
            slides = 0;
        }
        accFrame = t;

        const double* dryRow = row(dryLevels, t);
        const double* wetRow = row(wetLevels, t);
        for (int k = 0; k < b; ++k)
        {
            const auto kk = static_cast<std::size_t>(k);
            const double d = dryRow[k];
            const double r = wetRow[k];
            const double h = clamp01((d - s.dryFloorDb[kk] - s.marginDb) / fullPartAboveMarginDb) *
                             clamp01((r - s.wetFloorDb[kk] - s.marginDb) / fullPartAboveMarginDb) *
                             s.bandWeight[kk];
            const double e = s.amount * (acc[kk] / s.windowFrames + d - r);
            out[k] = h * std::clamp(e, -s.limitDb, s.limitDb) - h * s.binOffsetDb[kk];
        }
    }

    // The restored take's raw power of a frame still held.
    const double* power(int t) { return row(wetPower, t); }

  private:
    double* row(std::vector<double>& ring, int frame)
    {
        return ring.data() + static_cast<std::size_t>(frame % depth) * static_cast<std::size_t>(s.bins);
    }

    const Setup& s;
    int depth;
    int last;
    std::vector<double> dryLevels, wetLevels, wetPower, acc;
    int accFrame = -2;
    int slides = 0;
    Scratch scratch;
};

void noiseFloors(Setup& s, int groups)
{
    const auto b = static_cast<std::size_t>(s.bins);
    const std::size_t cells = b * histogramCells;
    std::vector<std::uint32_t> histogram(2 * cells, 0);
    std::mutex merge;
    parallelFor(groups, 1,
                [&](int firstGroup, int lastGroup)
                {
                    std::vector<std::uint32_t> local(2 * cells, 0);
                    std::vector<double> dryLevels(b), wetLevels(b);
                    Scratch scratch;
                    auto count = [&](std::uint32_t* rows, const std::vector<double>& levels)
                    {
                        for (std::size_t k = 0; k < b; ++k)
                        {
                            const double cell =
                                std::clamp(std::trunc((levels[k] - histogramFloorDb) * cellsPerDb), 0.0,
                                           static_cast<double>(histogramCells - 1));
                            ++rows[k * histogramCells + static_cast<std::size_t>(cell)];
                        }
                    };
                    const int end = std::min(s.frames, lastGroup * framesPerGroup);
                    for (int t = firstGroup * framesPerGroup; t < end; ++t)
                    {
                        analyseFrame(s, t, scratch, dryLevels.data(), wetLevels.data());
                        count(local.data(), dryLevels);
                        count(local.data() + cells, wetLevels);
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
    s.dryFloorDb.resize(b);
    s.wetFloorDb.resize(b);
    for (std::size_t k = 0; k < b; ++k)
    {
        s.dryFloorDb[k] = floorOf(histogram.data() + k * histogramCells);
        s.wetFloorDb[k] = floorOf(histogram.data() + cells + k * histogramCells);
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
    s.windowSumSquared = windowSum * windowSum;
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
        }
    }

    // Fixed groups of an even number of frames.
    const int groupFrames = framesPerGroup;
    const int groups = (s.frames + groupFrames - 1) / groupFrames;
    // The histogram pass reuses the group split for its frames.
    {
        const int histogramGroups = (s.frames + framesPerGroup - 1) / framesPerGroup;
        noiseFloors(s, histogramGroups);
    }
    s.bandWeight.resize(b);
    for (int k = 0; k < s.bins; ++k)
        s.bandWeight[static_cast<std::size_t>(k)] = spectralDynamicsBandWeight(binHz(k), lowHz, highHz);
    s.binOffsetDb.assign(b, 0.0);

    auto groupStart = [&](int g) { return g * groupFrames; };
    auto groupEnd = [&](int g) { return std::min(s.frames, (g + 1) * groupFrames); };

    // First pass: how far the gains would move each bin's total restored energy.
    std::vector<double> groupSums(2 * b * static_cast<std::size_t>(groups), 0.0);
    parallelFor(groups, 1,
                [&](int first, int last)
                {
                    std::vector<double> g(b);
                    for (int group = first; group < last; ++group)
                    {
                        double* changed = &groupSums[2 * b * static_cast<std::size_t>(group)];
                        double* total = changed + b;
                        const int t0 = groupStart(group);
                        Rings rings(s, std::max(0, t0 - s.before));
                        for (int t = t0; t < groupEnd(group); ++t)
                        {
                            rings.gains(t, g.data());
                            const double* p = rings.power(t);
                            for (std::size_t k = 0; k < b; ++k)
                            {
                                changed[k] += powerOfTen(g[k], 10.0) * p[k];
                                total[k] += p[k];
                            }
                        }
                    }
                });
    std::vector<double> changed(b, 0.0), total(b, 0.0);
    for (int group = 0; group < groups; ++group)
        for (std::size_t k = 0; k < b; ++k)
        {
            changed[k] += groupSums[2 * b * static_cast<std::size_t>(group) + k];
            total[k] += groupSums[2 * b * static_cast<std::size_t>(group) + b + k];
        }
    groupSums = {};
    for (std::size_t k = 0; k < b; ++k)
        s.binOffsetDb[k] = 10.0 * std::log10((1e-30 + changed[k]) / (1e-30 + total[k]));

    // Second pass: the restored take resynthesised with each frame's gain the mean of its own
    // and its neighbours'. A group adds its frames straight into the output up to where the
    // next group's first frame starts, and what reaches beyond into a spill of its own, added
    // once all groups are done; so groups never write to the same place.
    const auto outLength = static_cast<std::size_t>(paddedLength + fftSize);
    std::vector<double> out(outLength, 0.0), weights(outLength, 0.0);
    const auto spillLength = static_cast<std::size_t>(std::max(fftSize - hop, 0));
    std::vector<double> spillOut(spillLength * static_cast<std::size_t>(groups), 0.0);
    std::vector<double> spillWeights(spillOut.size(), 0.0);
    auto synthesiseGroup = [&](int group)
    {
        const int t0 = groupStart(group);
        const int t1 = groupEnd(group);
        Rings rings(s, std::max(0, t0 - 1 - s.before));
        // Gains of frames t - 1 .. t + 2 around the pair (t, t + 1).
        std::vector<double> gains(4 * b);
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
        StftFrame packed, first(static_cast<std::size_t>(fftSize)), second(static_cast<std::size_t>(fftSize));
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

            analyseFramePair(wet, static_cast<std::size_t>(t), wet, static_cast<std::size_t>(t + 1),
                             static_cast<std::size_t>(length), static_cast<std::size_t>(hop), s.window,
                             packed);
            for (std::size_t k = 0; k < b; ++k)
            {
                std::complex<double> x0, x1;
                splitPackedSpectrum(packed, k, x0, x1);
                first[k] = x0 * powerOfTen(g[0][k] + g[1][k] + g[2][k], 60.0);
                second[k] =
                    pair ? x1 * powerOfTen(g[1][k] + g[2][k] + g[3][k], 60.0) : std::complex<double>();
            }
            inverseFramePair(first, second, packed);

            for (int f = 0; f < (pair ? 2 : 1); ++f)
            {
                const auto start = static_cast<std::size_t>((t + f) * hop);
                for (std::size_t k = 0; k < static_cast<std::size_t>(fftSize); ++k)
                {
                    const double v = (f == 0 ? packed[k].real() : packed[k].imag()) * s.window[k];
                    const double w2 = s.window[k] * s.window[k];
                    const std::size_t position = start + k;
                    if (position < limit)
                    {
                        out[position] += v;
                        weights[position] += w2;
                    }
                    else
                    {
                        spillOut[spillStart + position - limit] += v;
                        spillWeights[spillStart + position - limit] += w2;
                    }
                }
            }
            std::rotate(g, g + 2, g + 4);
        }
    };
    parallelFor(groups, 1,
                [&](int first, int last)
                {
                    for (int group = first; group < last; ++group)
                        synthesiseGroup(group);
                });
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
