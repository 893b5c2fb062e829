/*
 * Restores one chunk of 48 kHz audio with an ONNX model and returns it at its original length and
 * level. restoreChunk filters and normalises the chunk, feeds its short-time spectrum to the model
 * and rebuilds samples by overlap-add. If enabled, blendWithDry then mixes these with the filtered
 * input on a finer frame grid, for which both signals are analysed afresh. Each take's spectrum,
 * levels and noise floors must exist, in that order, before its bins can be blended. Threads write
 * separate ranges and overlapping frames are summed serially, so the samples do not depend on the
 * thread split.
 */
#include "restorer/model_pass.h"

#include "dsp/fft.h"
#include "dsp/parallel_for.h"
#include "dsp/stft.h"
#include "restorer/runtime_loader.h"
#include "restorer/vocal_restorer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace
{
// A real frame of 4096 samples is fully described by 4096 / 2 + 1 = 2049 bins. These numbers also
// fix the tensor shape, so they must agree with the model.
constexpr int modelFrameSize = 4096;
constexpr int modelHop = 2048;
constexpr int modelBins = 2049;

// Frames advance by a quarter of their length, so a sample well inside the signal is covered by
// four of them. At 21 ms they follow changes more closely than the model's 85 ms frames.
constexpr int blendFrameSize = 1024;
constexpr int blendHop = 256;
constexpr int blendBins = 513;

// The runtime's C interface hands out raw pointers that the caller must release. Used as
// unique_ptr deleters, these types do so on early exits through exceptions too, and need ortApi to
// be still valid then.
struct MemoryInfoReleaser
{
    void operator()(OrtMemoryInfo* info) const noexcept { ortApi->ReleaseMemoryInfo(info); }
};
struct ValueReleaser
{
    void operator()(OrtValue* value) const noexcept { ortApi->ReleaseValue(value); }
};
struct TypeAndShapeReleaser
{
    void operator()(OrtTensorTypeAndShapeInfo* info) const noexcept
    {
        ortApi->ReleaseTensorTypeAndShapeInfo(info);
    }
};

// The model's output must hold at least `needed` floats; anything smaller would be read past its end.
void checkOutputSize(const OrtValue* output, std::size_t needed)
{
    OrtTensorTypeAndShapeInfo* rawInfo = nullptr;
    throwOnOrtError(ortApi->GetTensorTypeAndShape(output, &rawInfo));
    // Ownership is taken before the next call that may throw, so the shape info is released on the
    // error paths below as well.
    std::unique_ptr<OrtTensorTypeAndShapeInfo, TypeAndShapeReleaser> info(rawInfo);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    throwOnOrtError(ortApi->GetTensorElementType(info.get(), &type));
    std::size_t count = 0;
    throwOnOrtError(ortApi->GetTensorShapeElementCount(info.get(), &count));
    // The element count alone says nothing about bytes: a 16-bit output with the right count would
    // hold half the memory that is read as float.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw OnnxRuntimeError("the model's output \"out\" is not float32", ORT_INVALID_GRAPH);
    if (count < needed)
        throw OnnxRuntimeError("the model's output \"out\" holds " + std::to_string(count) + " values, " +
                                   std::to_string(needed) + " expected",
                               ORT_INVALID_GRAPH);
}

// Interpolated 10th percentile of values[0 .. count) (reordered in place).
double tenthPercentile(double* values, std::size_t count)
{
    // count must be at least 1, as count - 1 is unsigned. For 26 values q is 2.5, so the result
    // lies halfway between the third and fourth smallest.
    const double q = static_cast<double>(count - 1) * 0.1;
    const std::size_t e = static_cast<std::size_t>(q);
    std::nth_element(values, values + e, values + count);
    double value = values[e];
    if (q - static_cast<double>(e) > 0.0 && e + 1 < count)
    {
        // nth_element leaves nothing smaller than values[e] behind it, so the minimum of that tail
        // is the next value in sorted order and no full sort is needed.
        const double next = *std::min_element(values + e + 1, values + count);
        value += (next - value) * (q - static_cast<double>(e));
    }
    return value;
}

// cos and sin of atan2(z.imag, z.real): z over its magnitude; a zero z has the angle atan2
// gives it, 0 or pi by the sign of its real zero.
std::complex<double> unitOf(std::complex<double> z, double r)
{
    // r must be the magnitude of z; it is passed in because binLevels has already computed it.
    if (r > 0.0)
        return {z.real() / r, z.imag() / r};
    return {std::signbit(z.real()) ? -1.0 : 1.0, 0.0};
}

// For sums whose length is not known beforehand, such as the mixed phase in blendedBin. Two
// opposite unit vectors at equal weight can cancel to zero, and the fallback still yields a
// direction.
std::complex<double> unitOf(std::complex<double> z)
{
    return unitOf(z, std::abs(z));
}

// Magnitude and level in dB (20 log10 of the magnitude plus 1e-9) of every value of a
// spectrum, in its own order: worked out once for the noise floors and the blend.
// The tables are left uninitialised until the pool's threads fill them, so their pages are
// first touched side by side rather than zeroed on one thread.
struct BinLevels
{
    // Both arrays have one entry per spectrum value, at frame * blendBins + bin. The pointers
    // carry no length, so readers must take it from the spectrum.
    std::unique_ptr<double[]> magnitude;
    std::unique_ptr<double[]> db;
};

BinLevels binLevels(const std::vector<std::complex<double>>& spectrum)
{
    BinLevels levels{std::unique_ptr<double[]>(new double[spectrum.size()]),
                     std::unique_ptr<double[]>(new double[spectrum.size()])};
    // The index is an int, which limits the table to about 4.18 million frames of 513 bins.
    parallelFor(static_cast<int>(spectrum.size()), 1 << 15,
                [&](int first, int last)
                {
                    for (auto i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(last); ++i)
                    {
                        const double magnitude = std::abs(spectrum[i]);
                        levels.magnitude[i] = magnitude;
                        // The added 1e-9 puts an empty bin at -180 dB instead of minus infinity.
                        levels.db[i] = 20.0 * std::log10(magnitude + 1e-9);
                    }
                });
    return levels;
}

// One bin of the blend: log-domain magnitude mix, phase from dry where both spectra stand
// well above their noise floors and from the model output where either does not. The phases
// are mixed as unit vectors, which is what the cosines and sines of the angles are.
std::complex<double> blendedBin(std::complex<double> dz, std::complex<double> wz, double magnitudeDry,
                                double magnitudeWet, double dbDry, double dbWet, double floorDry, double floorWet,
                                double amount)
{
    // Each factor rises from 0 at 12 dB above the noise floor to 1 at 18 dB, and the product lets
    // the weaker take hold the result down. With wet 15 dB and dry 20 dB above their floors,
    // confidence is 0.5 * 1 = 0.5.
    const double confidence = std::clamp((dbWet - floorWet - 12.0) / 6.0, 0.0, 1.0) *
                              std::clamp((dbDry - floorDry - 12.0) / 6.0, 0.0, 1.0);
    // A weighted geometric mean: 0.01 and 0.04 at an amount of 0.5 give 0.02. An amount of 0 keeps
    // dry's magnitude and 1 takes wet's; the 1e-7 avoids the logarithm of zero.
    const double magnitude =
        std::exp((1.0 - amount) * std::log(magnitudeDry + 1e-7) + amount * std::log(magnitudeWet + 1e-7));
    const std::complex<double> phaseWet = unitOf(wz, magnitudeWet);
    // A sum of two unit vectors is shorter than 1 when they differ, for example 0.71 at a right
    // angle and equal weight. The outer unitOf restores the length, so phase disagreement does not
    // lower the level.
    const std::complex<double> phase =
        confidence > 0.0 ? unitOf((1.0 - confidence) * phaseWet + confidence * unitOf(dz, magnitudeDry))
                         : phaseWet;
    return magnitude * phase;
}

// Tenth percentile over the frames of each bin of a frame-major table of decibels. The columns
// of a block of bins are gathered frame by frame, so the table is read in its own order.
std::vector<double> noiseFloors(const double* db, int frames)
{
    // frames must be at least 1, as tenthPercentile needs a value to pick.
    std::vector<double> floors(blendBins);
    parallelFor(blendBins, 32,
                [&](int firstBin, int lastBin)
                {
                    const auto rows = static_cast<std::size_t>(frames);
                    const auto width = static_cast<std::size_t>(lastBin - firstBin);
                    // Each task copies its bins into its own columns. tenthPercentile reorders
                    // what it is given, and the table of decibels must stay intact because
                    // blendedBin reads it later.
                    std::vector<double> columns(width * rows);
                    for (std::size_t i = 0; i < rows; ++i)
                    {
                        const double* row = db + i * blendBins + static_cast<std::size_t>(firstBin);
                        for (std::size_t k = 0; k < width; ++k)
                            columns[k * rows + i] = row[k];
                    }
                    for (std::size_t k = 0; k < width; ++k)
                        floors[static_cast<std::size_t>(firstBin) + k] =
                            tenthPercentile(columns.data() + k * rows, rows);
                });
    return floors;
}
} // namespace

// Frame i is centred on sample 256 i, so frame 0 starts at -512 and takes zeros before the signal.
// signal must hold at least length samples and window 1024 values.
std::vector<std::complex<double>> blendStft(const std::vector<double>& signal, std::size_t length,
                                            const std::vector<double>& window, double windowSum, int frames)
{
    const std::size_t frameCount = static_cast<std::size_t>(std::max(frames, 0));
    std::vector<std::complex<double>> spectrum(frameCount * blendBins);
    const auto signalLength = static_cast<std::int64_t>(length);
    parallelFor(static_cast<int>(frameCount), 64,
                [&](int firstFrame, int lastFrame)
                {
                    std::vector<std::complex<double>> frame(blendFrameSize);
                    for (std::size_t i = static_cast<std::size_t>(firstFrame);
                         i < static_cast<std::size_t>(lastFrame); ++i)
                    {
                        const std::int64_t start =
                            static_cast<std::int64_t>(i) * blendHop - blendFrameSize / 2;
                        for (int m = 0; m < blendFrameSize; ++m)
                        {
                            const std::int64_t index = start + m;
                            const double v = index >= 0 && index < signalLength
                                                 ? signal[static_cast<std::size_t>(index)] *
                                                       window[static_cast<std::size_t>(m)]
                                                 : 0.0;
                            frame[static_cast<std::size_t>(m)] = std::complex<double>(v, 0.0);
                        }
                        fftInPlace(frame, false);
                        // Dividing by the window's sum makes a constant signal of 1 come out as 1
                        // in bin 0, so levels do not depend on the window. blendWithDry multiplies
                        // by the same sum before the inverse transform.
                        for (int k = 0; k < blendBins; ++k)
                            spectrum[i * blendBins + static_cast<std::size_t>(k)] =
                                frame[static_cast<std::size_t>(k)] / windowSum;
                    }
                });
    return spectrum;
}

// dry sets the length of the result, and wet must be at least as long. Both should be at the same
// scale, since magnitudes are mixed directly.
std::vector<double> blendWithDry(const std::vector<double>& dry, const std::vector<double>& wet,
                                 double amount)
{
    const std::vector<double> s = sqrtHannWindow(blendFrameSize);
    double windowSum = 0.0;
    for (const double v : s)
        windowSum += v;

    const std::size_t length = dry.size();
    // Fills up to a whole number of hops; the outer remainder turns a full 256 into 0. For 1000
    // samples pad is 24, giving 5 frames and an overlap-add buffer of 2048, exactly where the last
    // frame ends (4 * 256 + 1024).
    const std::size_t pad = (blendHop - length % blendHop) % blendHop;
    const int frames = static_cast<int>((length + pad) / blendHop + 1);
    const std::size_t olaLength = length + pad + blendFrameSize;

    // The two takes are analysed side by side: each analysis has serial stretches (its
    // buffers' first touch) that the other's frames fill.
    struct Analysis
    {
        std::vector<std::complex<double>> spectrum;
        BinLevels levels;
        std::vector<double> floors;
    };
    Analysis analyses[2];
    parallelFor(2, 1,
                [&](int first, int last)
                {
                    for (int i = first; i < last; ++i)
                    {
                        // Each index fills its own entry, so the takes need no lock. Within a take
                        // the order is fixed: levels come from the spectrum and floors from the
                        // levels.
                        Analysis& a = analyses[i];
                        a.spectrum = blendStft(i == 0 ? dry : wet, length, s, windowSum, frames);
                        a.levels = binLevels(a.spectrum);
                        a.floors = noiseFloors(a.levels.db.get(), frames);
                    }
                });
    const std::vector<std::complex<double>>& d = analyses[0].spectrum;
    const std::vector<std::complex<double>>& w = analyses[1].spectrum;
    const BinLevels& levelsDry = analyses[0].levels;
    const BinLevels& levelsWet = analyses[1].levels;
    const std::vector<double>& floorDry = analyses[0].floors;
    const std::vector<double>& floorWet = analyses[1].floors;

    // Frames are resynthesised in parallel batches; the overlap-add then runs in frame order,
    // so the sums do not depend on the split.
    constexpr int batchFrames = 256;
    // Batching bounds the memory for resynthesised frames at 2 MiB, however long the signal is.
    std::vector<double> batch(static_cast<std::size_t>(batchFrames) * blendFrameSize);
    std::vector<double> ola(olaLength, 0.0);
    std::vector<double> norm(olaLength, 0.0);
    for (int batchStart = 0; batchStart < frames; batchStart += batchFrames)
    {
        const int batchCount = std::min(batchFrames, frames - batchStart);
        parallelFor(batchCount, 16,
                    [&](int first, int last)
                    {
                        std::vector<std::complex<double>> frame(blendFrameSize);
                        for (int b = first; b < last; ++b)
                        {
                            const std::size_t i = static_cast<std::size_t>(batchStart + b);
                            for (int k = 0; k < blendBins; ++k)
                            {
                                const std::size_t at = i * blendBins + static_cast<std::size_t>(k);
                                frame[static_cast<std::size_t>(k)] =
                                    blendedBin(d[at], w[at], levelsDry.magnitude[at], levelsWet.magnitude[at],
                                               levelsDry.db[at], levelsWet.db[at],
                                               floorDry[static_cast<std::size_t>(k)],
                                               floorWet[static_cast<std::size_t>(k)], amount) *
                                    windowSum;
                            }
                            // The upper half is rebuilt as the conjugate mirror, bins 1 to 511
                            // filling 1023 down to 513, which makes the inverse transform real.
                            for (int k = 1; k < blendBins - 1; ++k)
                                frame[static_cast<std::size_t>(blendFrameSize - k)] =
                                    std::conj(frame[static_cast<std::size_t>(k)]);
                            // Bins 0 and 512 are their own mirror images and so must be real; an
                            // imaginary part there has no partner to cancel it.
                            frame[0] = std::complex<double>(frame[0].real(), 0.0);
                            frame[blendBins - 1] = std::complex<double>(frame[blendBins - 1].real(), 0.0);
                            fftInPlace(frame, true);
                            double* real = batch.data() + static_cast<std::size_t>(b) * blendFrameSize;
                            for (int m = 0; m < blendFrameSize; ++m)
                                real[m] = frame[static_cast<std::size_t>(m)].real();
                        }
                    });
        // Neighbouring frames overlap by 768 samples, so adding them from several threads would
        // race. This loop stays serial.
        for (int b = 0; b < batchCount; ++b)
        {
            const std::size_t start = static_cast<std::size_t>(batchStart + b) * blendHop;
            const double* real = batch.data() + static_cast<std::size_t>(b) * blendFrameSize;
            for (int m = 0; m < blendFrameSize; ++m)
            {
                // The window is applied a second time here, after the analysis, so the matching
                // weight is its square.
                const double sm = s[static_cast<std::size_t>(m)];
                ola[start + static_cast<std::size_t>(m)] += sm * real[m];
                norm[start + static_cast<std::size_t>(m)] += sm * sm;
            }
        }
    }

    std::vector<double> out(length);
    for (std::size_t j = 0; j < length; ++j)
    {
        // The buffer starts 512 samples before the signal, hence the offset. Dividing by the
        // summed weights makes up for the smaller number of frames that overlap near the start.
        const double weight = norm[j + blendFrameSize / 2];
        out[j] = ola[j + blendFrameSize / 2] / (weight > 1e-10 ? weight : 1.0);
    }
    return out;
}

// The result has as many samples as the chunk. The filter state is local and starts from zero, so
// chunks do not influence one another through it.
std::vector<float> VocalRestorer::restoreChunk(const std::vector<float>& chunk) const
{
    const std::size_t n = chunk.size();

    // Second-order 60 Hz high-pass at 48 kHz; the clipped samples are the dry reference.
    const double w0 = 0.007853981633974482;
    // w0 is 2 pi * 60 / 48000, which ties the filter to 48 kHz, and 1.414 is twice a Q of 0.707.
    // All coefficients are already divided by a0, so the recursion below needs no further scaling.
    const double alpha = std::sin(w0) / 1.414;
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 + std::cos(w0)) / 2.0 / a0;
    const double b1 = -(1.0 + std::cos(w0)) / a0;
    const double b2 = b0;
    const double a1 = -2.0 * std::cos(w0) / a0;
    const double a2 = (1.0 - alpha) / a0;
    std::vector<double> dry(n);
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    double peak = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double x = chunk[i];
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        // Clipping affects the stored sample alone: y1 keeps the unclipped value, so the limit
        // does not feed back into the filter.
        dry[i] = std::clamp(y, -1.0, 1.0);
        peak = std::max(peak, std::abs(dry[i]));
    }
    // Silence has no peak to divide by, so it returns zeros without a model run. An empty chunk
    // leaves here too, before length - 1 is used as an index.
    if (!(peak > 0.0))
        return std::vector<float>(n, 0.0f);
    for (double& v : dry)
        v /= peak;

    // Reflect by one hop on both sides so the first and last samples get full window coverage.
    const std::int64_t length = static_cast<std::int64_t>(n);
    std::vector<double> extended(n + 2 * modelHop);
    for (std::size_t i = 0; i < extended.size(); ++i)
    {
        // The edge sample is not repeated: for 48000 samples, position -1 reads sample 1 and
        // position 48000 reads sample 47998.
        std::int64_t j = static_cast<std::int64_t>(i) - modelHop;
        if (j < 0)
            j = -j;
        if (j >= length)
            j = 2 * length - 2 - j;
        // Chunks shorter than the reflection can still be out of range after both folds. With 1000
        // samples, -2048 becomes 2048, then -50, and is held at 0.
        j = std::clamp<std::int64_t>(j, 0, length - 1);
        extended[i] = dry[static_cast<std::size_t>(j)];
    }

    // The last frame ends at or before n + 4096, the size of extended. For 48000 samples there are
    // 24 frames, the last covering 47104 up to 51200 of 52096.
    const std::size_t frames = n / modelHop + 1;
    const std::size_t tensorSize = frames * modelBins * 2;
    std::vector<float> input(tensorSize, 0.0f);
    // Each frame fills its own entries of the tensor, so the split does not change them.
    parallelFor(static_cast<int>(frames), 16,
                [&](int firstFrame, int lastFrame)
                {
                    std::vector<std::complex<double>> frame(modelFrameSize);
                    for (std::size_t t = static_cast<std::size_t>(firstFrame);
                         t < static_cast<std::size_t>(lastFrame); ++t)
                    {
                        const double* samples = extended.data() + t * modelHop;
                        for (std::size_t m = 0; m < modelFrameSize; ++m)
                            frame[m] = std::complex<double>(samples[m] * window[m], 0.0);
                        fftInPlace(frame, false);
                        for (std::size_t k = 0; k < modelBins; ++k)
                        {
                            // The tensor runs by bin, then frame, then real and imaginary part.
                            // With 24 frames, bin 2 of frame 5 sits at (2 * 24 + 5) * 2 = 106 and
                            // 107.
                            input[(k * frames + t) * 2] = static_cast<float>(frame[k].real());
                            input[(k * frames + t) * 2 + 1] = static_cast<float>(frame[k].imag());
                        }
                    }
                });
    // The padded copy is no longer needed, and freeing it here keeps it from adding to the memory
    // in use during the model run.
    extended = {};

    OrtMemoryInfo* rawMemoryInfo = nullptr;
    throwOnOrtError(ortApi->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rawMemoryInfo));
    std::unique_ptr<OrtMemoryInfo, MemoryInfoReleaser> memoryInfo(rawMemoryInfo);

    const std::array<int64_t, 4> shape{1, modelBins, static_cast<int64_t>(frames), 2};
    OrtValue* rawInput = nullptr;
    // The tensor wraps input's memory without copying it, so input must stay alive and must not be
    // resized until inputValue is released.
    throwOnOrtError(ortApi->CreateTensorWithDataAsOrtValue(
        memoryInfo.get(), input.data(), tensorSize * sizeof(float), shape.data(), shape.size(),
        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &rawInput));
    std::unique_ptr<OrtValue, ValueReleaser> inputValue(rawInput);

    const char* const inputNames[] = {"stft"};
    const char* const outputNames[] = {"out"};
    const OrtValue* const inputs[] = {inputValue.get()};
    OrtValue* rawOutput = nullptr;
    {
        // One model run at a time: the runtime's threads are the thread budget, so a chunk
        // running ahead prepares and blends on the pool while another chunk's model runs. A
        // chunk that has to wait for its turn leaves its share of the pool to that blending.
        std::unique_lock<std::mutex> turn(runLock, std::try_to_lock);
        if (!turn.owns_lock())
        {
            // The guard's scope ends once the lock is held, so the share is lent out for the wait
            // alone and not during the model run.
            const ShareLentOut waiting;
            turn.lock();
        }
        throwOnOrtError(
            ortApi->Run(session.get(), nullptr, inputNames, inputs, 1, outputNames, 1, &rawOutput));
    }
    std::unique_ptr<OrtValue, ValueReleaser> outputValue(rawOutput);

    // This has to come before any read of the output. A larger output passes, and just its first
    // tensorSize values are used.
    checkOutputSize(outputValue.get(), tensorSize);
    void* outputData = nullptr;
    throwOnOrtError(ortApi->GetTensorMutableData(outputValue.get(), &outputData));
    // A view into memory owned by outputValue, valid until that is reset further down.
    const float* restored = static_cast<const float*>(outputData);

    // Frames are inverse-transformed in parallel batches; the overlap-add then runs in frame
    // order, so the sums do not depend on the split.
    constexpr std::size_t batchFrames = 64;
    std::vector<double> batch(batchFrames * modelFrameSize);
    // The last frame ends exactly at (frames + 1) * 2048, so its samples fit without a bounds
    // check.
    std::vector<double> ola((frames + 1) * modelHop, 0.0);
    std::vector<double> norm((frames + 1) * modelHop, 0.0);
    for (std::size_t batchStart = 0; batchStart < frames; batchStart += batchFrames)
    {
        const std::size_t batchCount = std::min(batchFrames, frames - batchStart);
        parallelFor(static_cast<int>(batchCount), 4,
                    [&](int first, int last)
                    {
                        std::vector<std::complex<double>> frame(modelFrameSize);
                        for (std::size_t b = static_cast<std::size_t>(first);
                             b < static_cast<std::size_t>(last); ++b)
                        {
                            const std::size_t t = batchStart + b;
                            for (std::size_t k = 0; k < modelBins; ++k)
                                frame[k] = std::complex<double>(restored[(k * frames + t) * 2],
                                                                restored[(k * frames + t) * 2 + 1]);
                            // The model returns bins 0 to 2048; bin 2049 becomes the conjugate of
                            // bin 2047, and so on up to 4095.
                            for (std::size_t k = modelBins; k < modelFrameSize; ++k)
                                frame[k] = std::conj(frame[modelFrameSize - k]);
                            fftInPlace(frame, true);
                            double* real = batch.data() + b * modelFrameSize;
                            // Keeping the real part also drops whatever the model put into the
                            // imaginary parts of bins 0 and 2048, which have no mirror partner.
                            for (std::size_t m = 0; m < modelFrameSize; ++m)
                                real[m] = frame[m].real();
                        }
                    });
        for (std::size_t b = 0; b < batchCount; ++b)
        {
            const std::size_t t = batchStart + b;
            const double* real = batch.data() + b * modelFrameSize;
            double* olaFrame = ola.data() + t * modelHop;
            double* normFrame = norm.data() + t * modelHop;
            for (std::size_t m = 0; m < modelFrameSize; ++m)
            {
                // The window was applied once before the model and is applied again here. Dividing
                // by the summed squares therefore gives back the input if the model changes
                // nothing.
                olaFrame[m] += real[m] * window[m];
                normFrame[m] += window[m] * window[m];
            }
        }
    }

    std::vector<double> y(n);
    // Skipping one hop drops the reflected lead-in, so y[0] lines up with dry[0]. The lower bound
    // prevents division by zero.
    for (std::size_t i = 0; i < n; ++i)
        y[i] = ola[i + modelHop] / std::max(1e-11, norm[i + modelHop]);

    // Everything needed from the output is now in y, so the runtime's buffers can go before the
    // blend allocates its own tables. restored must not be used after this point.
    outputValue.reset();
    inputValue.reset();
    memoryInfo.reset();

    // Both signals are still peak-normalised here, which puts them on the same scale. The dry side
    // is the filtered and clipped input, not the raw chunk.
    if (blendEnabled)
        y = blendWithDry(dry, y, blendAmount);

    std::vector<float> result(n);
    for (std::size_t i = 0; i < n; ++i)
        result[i] = static_cast<float>(peak * y[i]);
    return result;
}
