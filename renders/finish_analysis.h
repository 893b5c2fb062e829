#pragma once

#include "dsp/percentile.h"

#include <complex>
#include <cstdint>
#include <vector>

// The analysis layer of the finish chain, all at 48000 Hz in double precision.
//
// Spectrogram-shaped data is frame-major, frames x finishBinCount values: bin k of frame t
// sits at t * finishBinCount + k and stands for k * 48000 / 2048 Hz (23.4375 k Hz).

constexpr int finishFrameSize = 2048;
constexpr int finishHop = 512;
constexpr int finishBinCount = 1025;

// Frequency of bin k, evaluated as k * 48000 * (1 / 2048) (exact for every bin).
inline double finishBinHz(int k)
{
    return static_cast<double>(k) * 48000.0 * 0.00048828125;
}

// Square root of the periodic Hann window of 2048 points and the sum of its values
// (accumulated in index order).
struct FinishWindowTable
{
    std::vector<double> values;
    double sum = 0.0;
};

// frameCount frames of bins 0 .. 1024, frame-major.
struct FinishSpectrogram
{
    std::int32_t frameCount = 0;
    std::vector<std::complex<double>> bins;
};

// The window record, built once on first use.
const FinishWindowTable& finishWindow();

// Frames of 2048 samples centred on multiples of 512 (the signal read as zeros outside it),
// ceil(n / 512) + 1 of them (1 for an empty signal); bins divided by the window's sum.
FinishSpectrogram finishStft(const std::vector<double>& signal);

// Inverse of finishStft: overlap-add of the windowed inverse frames (scaled back by the
// window's sum), divided by the summed squared window where that exceeds 1e-10.
// finishIstft(finishStft(x), x.size()) returns x up to rounding.
std::vector<double> finishIstft(const FinishSpectrogram& spectrogram, std::uint64_t outputLength);

// re^2 + im^2 + offset of every bin, in the spectrogram's layout.
std::vector<double> finishPower(const FinishSpectrogram& spectrogram, double offset);

// Plain mean over [i - d, i + d] of each frame (cut at the spectrum's edges), where the
// half-width d is at least 1 and otherwise the bin's fractional-octave width rounded with
// ties to even. A frame count of 0 or below gives all zeros.
std::vector<double> smoothFractionalOctave(const std::vector<double>& values, int frameCount, double octaves);

// Per bin, the mean over frames t - width / 2 .. t + width - width / 2 - 1, the frame index
// clamped to the spectrogram (edge frames repeat).
std::vector<double> smoothOverFrames(const std::vector<double>& values, int frameCount, int width);

// Per frame, the mean of bins b - 2 .. b + 2, the bin index clamped to 0 .. 1024.
std::vector<double> smoothAcrossBins(const std::vector<double>& values, int frameCount);

// Per frame, the sum of the bins whose frequency lies in [lowHz, highHz] (both inclusive).
std::vector<double> bandEnergy(const std::vector<double>& power, int frameCount, double lowHz, double highHz);

// --- Building blocks of the stages, with the values of the whole-matrix helpers above ---

// The buffers of one chunk's spectral stages, reused from stage to stage: the spectrogram and
// one spectrogram-shaped matrix.
struct FinishScratch
{
    FinishSpectrogram spectrum;
    std::vector<double> matrix;
};

// finishStft and finishIstft into existing buffers (resized, their memory kept).
void finishStftInto(const std::vector<double>& signal, FinishSpectrogram& result);
void finishIstftInto(const FinishSpectrogram& spectrogram, std::uint64_t outputLength, std::vector<double>& out);

// re^2 + im^2 + offset of bins 0 .. 1024 of one frame.
void finishFramePower(const std::complex<double>* frame, double offset, double* power);

// smoothFractionalOctave of one frame of 1025 values; sums holds 1026 values of scratch.
class FractionalOctaveSmoother
{
  public:
    explicit FractionalOctaveSmoother(double octaves);
    void smooth(const double* values, double* result, double* sums) const;

  private:
    std::vector<int> lo, hi;
};

// smoothAcrossBins of one frame of 1025 values (result must not be values).
void smoothFrameAcrossBins(const double* values, double* result);

// The bins whose frequency lies in [lowHz, highHz], and bandEnergy's sum over them in one frame.
struct FinishBand
{
    int first = 0;
    int last = -1;
};
FinishBand finishBand(double lowHz, double highHz);
double finishBandSum(const double* frame, FinishBand band);

// smoothOverFrames of the matrix whose frame t is row rows[t] of values (rows holds one entry
// per frame), into result (frames x 1025).
void smoothRowsOverFrames(const std::vector<double>& values, const std::vector<std::size_t>& rows, int width,
                          std::vector<double>& result);

// Integrated loudness (BS.1770 K-weighting and gating) of a mono 48 kHz signal, in LUFS.
// Signals shorter than one 400 ms block are measured ungated over their whole length.
double measureIntegratedLoudness(const std::vector<double>& x);

// measureIntegratedLoudness of a float signal, read as doubles.
double measureFloatLoudness(const std::vector<float>& x);
