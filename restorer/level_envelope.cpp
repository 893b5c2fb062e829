/*
 * Makes the loudness movement of a processed take follow that of its dry source. Both takes are
 * reduced to one level per 10 ms block, and the median difference over the active blocks is taken
 * out, so a constant gain between the takes is left as it is. What remains is scaled, limited,
 * smoothed over neighbouring blocks and applied as a gain interpolated between blocks. The takes
 * must be aligned in time, since blocks are compared by index.
 */
#include "restorer/level_envelope.h"

#include "dsp/parallel_for.h"
#include "dsp/percentile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
constexpr std::size_t blockHop = 480;
constexpr int smoothingBlocks = 15;
constexpr std::size_t fewestActiveBlocks = 5;
} // namespace

// Block b is the mean square over window samples centred on sample 480 b. With length 1000 and
// window 480 there are 3 blocks; block 1 covers samples 240 to 719. Block 0 has only samples 0 to
// 239 but is still divided by 480, so levels at the edges read low, by 3 dB for a steady signal. x
// must hold at least length samples.
std::vector<double> measureLevelEnvelope(const std::vector<float>& x, std::size_t length, std::size_t window)
{
    // Running sum of squares of the signal delayed by half a window, P[i + 1] = P[i] + v(i)^2,
    // kept only where a block reads it: at k and k + window for k = 0, 480, 960, ... The sum
    // walks from one of those marks to the next; outside the delayed signal v(i) is 0, which
    // adds nothing.
    const std::size_t half = window / 2;
    const std::size_t blocks = (length + blockHop - 1) / blockHop;
    if (blocks == 0)
        return {};
    std::vector<double> atStart(blocks), atEnd(blocks);
    const float* samples = x.data();
    double sum = 0.0;
    std::size_t i = 0, nextStartBlock = 0, nextEndBlock = 0;
    // A block's end mark never comes before its start mark, so once the last end is stored, the
    // starts are stored too.
    while (nextEndBlock < blocks)
    {
        // With no starts left, the maximum value makes the end mark win the comparison.
        const std::size_t startMark =
            nextStartBlock < blocks ? nextStartBlock * blockHop : std::numeric_limits<std::size_t>::max();
        const std::size_t endMark = nextEndBlock * blockHop + window;
        const std::size_t mark = std::min(startMark, endMark);
        const std::size_t to = std::min(mark, half + length);
        for (std::size_t j = std::max(i, half); j < to; ++j)
        {
            const double v = samples[j - half];
            sum += v * v;
        }
        i = mark;
        // Here sum = P[mark].
        if (mark == startMark)
            atStart[nextStartBlock++] = sum;
        // A separate test, not an else: with window 480, mark 480 both ends block 0 and starts
        // block 1.
        if (mark == endMark)
            atEnd[nextEndBlock++] = sum;
    }

    std::vector<double> levels(blocks);
    const auto divisor = static_cast<double>(window);
    // sum never decreases, so the difference is not negative, and the offset makes silence read
    // -120 dB.
    for (std::size_t b = 0; b < blocks; ++b)
        levels[b] = 10.0 * std::log10((atEnd[b] - atStart[b]) / divisor + 1e-12);
    return levels;
}

std::vector<float> matchLevelEnvelope(const std::vector<float>& dry, const std::vector<float>& wet,
                                      double amount, double windowSeconds, double limitDb)
{
    const std::size_t m = std::min(dry.size(), wet.size());
    std::vector<float> out(wet.begin(), wet.begin() + static_cast<std::ptrdiff_t>(m));
    const std::size_t window = windowSeconds > 0.0 ? static_cast<std::size_t>(windowSeconds * 48000.0) : 0;
    // A take shorter than one window is returned uncorrected, cut to the shared length.
    if (m < window || m == 0)
        return out;

    // One task per take, each filling its own vector, while out is only read. Both use length m,
    // so the two envelopes have the same number of blocks.
    std::vector<double> dryLevels, wetLevels;
    parallelFor(static_cast<int>(2), 1,
                [&](int first, int last)
                {
                    const auto begin = static_cast<std::size_t>(first);
                    const auto end = static_cast<std::size_t>(last);
                    for (std::size_t i = begin; i < end; ++i)
                        (i == 0 ? dryLevels : wetLevels) =
                            measureLevelEnvelope(i == 0 ? dry : out, m, window);
                });
    const std::size_t blocks = wetLevels.size();

    // Only blocks where the restored take is active take part.
    const double threshold = interpolatedPercentile(wetLevels, 0.95) - 30.0;
    std::vector<unsigned char> active(blocks, 0);
    std::vector<double> differences;
    for (std::size_t b = 0; b < blocks; ++b)
    {
        if (wetLevels[b] > threshold)
        {
            active[b] = 1;
            differences.push_back(dryLevels[b] - wetLevels[b]);
        }
    }
    // Too few active blocks give no dependable median; this also keeps the median code below from
    // meeting an empty list.
    if (differences.size() < fewestActiveBlocks)
        return out;

    std::sort(differences.begin(), differences.end());
    const std::size_t mid = differences.size() / 2;
    const double median =
        differences.size() % 2 == 1 ? differences[mid] : (differences[mid - 1] + differences[mid]) / 2.0;

    // Inactive blocks keep 0, so noise in pauses is not pulled towards the dry level. If the
    // median is 6 dB, a block differing by 10 dB with amount 0.5 gets +2 dB. limitDb must not be
    // negative, or the bounds of clamp would be reversed.
    std::vector<double> correction(blocks, 0.0);
    for (std::size_t b = 0; b < blocks; ++b)
        if (active[b])
            correction[b] = std::clamp((dryLevels[b] - wetLevels[b] - median) * amount, -limitDb, limitDb);

    // Centred 15-block sum over the blocks that exist, always divided by 15.
    const auto count = static_cast<std::ptrdiff_t>(blocks);
    std::vector<double> smoothed(blocks, 0.0);
    for (std::ptrdiff_t b = 0; b < count; ++b)
    {
        // The fixed divisor eases the correction towards 0 at both ends: with 3 dB in all blocks,
        // the first one sums 8 of them and gets 1.6 dB. It also keeps the result within limitDb.
        double sum = 0.0;
        for (std::ptrdiff_t j = b - smoothingBlocks / 2; j <= b + smoothingBlocks / 2; ++j)
            if (j >= 0 && j < count)
                sum += correction[static_cast<std::size_t>(j)];
        smoothed[static_cast<std::size_t>(b)] = sum / static_cast<double>(smoothingBlocks);
    }

    // A block's correction applies in full half a hop after its centre.
    const double lastBlock = static_cast<double>(blocks - 1);
    parallelFor(static_cast<int>(m), 65536,
                [&](int first, int last)
                {
                    const auto begin = static_cast<std::size_t>(first);
                    const auto end = static_cast<std::size_t>(last);
                    for (std::size_t j = begin; j < end; ++j)
                    {
                        // Sample 240 takes block 0's value, sample 720 block 1's, and sample 480
                        // the mean of the two in dB. Earlier and later samples hold the first or
                        // last value, which also keeps i + 1 inside the vector.
                        const double t = (static_cast<double>(j) - 240.0) / 480.0;
                        double value;
                        if (t <= 0.0)
                            value = smoothed.front();
                        else if (t >= lastBlock)
                            value = smoothed.back();
                        else
                        {
                            const auto i = static_cast<std::size_t>(std::floor(t));
                            value =
                                smoothed[i] + (smoothed[i + 1] - smoothed[i]) * (t - static_cast<double>(i));
                        }
                        out[j] *= static_cast<float>(std::pow(10.0, value / 20.0));
                    }
                });
    return out;
}
