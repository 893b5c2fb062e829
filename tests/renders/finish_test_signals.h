#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

namespace finish_test_signals
{
inline std::vector<double> sine(double hz, double peak, std::size_t n)
{
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = peak * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0);
    return x;
}

inline std::vector<double> whiteNoise(double rms, std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, rms);
    std::vector<double> x(n);
    for (double& v : x)
        v = noise(rng);
    return x;
}

// Loudness in LUFS of a steady sine at 48 kHz from the BS.1770 K-weighting's response alone
// (both biquads evaluated at the tone's frequency): 10 log10(A^2 / 2 |H|^2) - 0.691.
inline double steadySineLufs(double hz, double peak)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / 48000.0);
    const auto biquad = [&](double b0, double b1, double b2, double a1, double a2)
    { return (b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z); };
    const double h = std::abs(
        biquad(1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585) *
        biquad(1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621));
    return 10.0 * std::log10(peak * peak / 2.0 * h * h) - 0.691;
}

// Voice-like: a gliding harmonic tone in syllables with pauses, hiss bursts (first
// difference of noise, so mostly above 5 kHz) between them and a faint noise floor.
inline std::vector<double> voiceLike(std::size_t n, unsigned seed = 5)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(n);
    double phase = 0.0, previous = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        const double f0 = 170.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * t);
        phase += 2.0 * M_PI * f0 / 48000.0;
        const double syllable = std::fmod(t, 0.9);
        double v = 0.0;
        if (syllable < 0.55)
        {
            const double envelope = std::sin(M_PI * syllable / 0.55);
            for (int h = 1; h <= 30; ++h)
            {
                const double fh = h * f0;
                const double formant = 1.0 / (1.0 + std::pow((fh - 700.0) / 400.0, 2)) +
                                       0.5 / (1.0 + std::pow((fh - 2500.0) / 500.0, 2)) + 0.05;
                v += 0.08 * formant * envelope * std::sin(h * phase) / std::sqrt(h);
            }
        }
        const double white = noise(rng);
        if (syllable > 0.65 && syllable < 0.8)
            v += 0.05 * (white - previous);
        previous = white;
        x[i] = v + 1e-4 * white;
    }
    return x;
}
} // namespace finish_test_signals
