#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

// Deterministic signals for the restorer's tests and benchmarks.
namespace test_signals
{
inline constexpr double pi = 3.14159265358979323846;

// Gaussian noise of the given RMS level.
inline std::vector<float> noise(std::size_t length, double rms, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, rms);
    std::vector<float> x(length);
    for (auto& v : x)
        v = static_cast<float>(gauss(random));
    return x;
}

inline std::vector<float> tone(std::size_t length, double hz, double amplitude, double rate = 48000.0,
                               double phase = 0.0)
{
    std::vector<float> x(length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] =
            static_cast<float>(amplitude * std::sin(2.0 * pi * hz * static_cast<double>(i) / rate + phase));
    return x;
}

inline std::vector<float> sum(std::vector<float> a, const std::vector<float>& b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        a[i] += b[i];
    return a;
}

// A sung line: a vibrato harmonic voice with vowel-like formants, syllables with short
// pauses between phrases, and a little breath noise. Peak about 0.35; the quietest moments sit about 25 dB
// down.
inline std::vector<float> voice(std::size_t length, double rate, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> x(length);
    double phase = 0.0;
    const double formants[3] = {700.0, 1200.0, 2600.0};
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 190.0 + 30.0 * std::sin(2.0 * pi * 0.13 * t) + 4.0 * std::sin(2.0 * pi * 5.5 * t);
        phase += 2.0 * pi * f0 / rate;
        double v = 0.0;
        for (int h = 1; h <= 24; ++h)
        {
            const double f = f0 * h;
            if (f > 0.45 * rate)
                break;
            double shape = 0.0;
            for (double formant : formants)
            {
                const double q = (f - formant) / 180.0;
                shape += 1.0 / (1.0 + q * q);
            }
            v += (0.25 / h + 0.6 * shape / h) * std::sin(h * phase);
        }
        // Syllables at about 3 per second; every fourth second a phrase pause.
        const double syllable = 0.65 + 0.35 * std::sin(2.0 * pi * 3.1 * t);
        const double phrase = std::fmod(t, 4.0) < 3.4 ? 1.0 : 0.2;
        x[i] = static_cast<float>(0.35 * v * syllable * phrase + 0.003 * gauss(random));
    }
    return x;
}

// Amplitude of the hz component over [begin, end), by correlation with a sine and cosine.
inline double amplitudeAt(const std::vector<float>& x, double hz, std::size_t begin, std::size_t end,
                          double rate = 48000.0)
{
    double s = 0.0, c = 0.0;
    for (std::size_t i = begin; i < end; ++i)
    {
        const double a = 2.0 * pi * hz * static_cast<double>(i) / rate;
        s += x[i] * std::sin(a);
        c += x[i] * std::cos(a);
    }
    const double count = static_cast<double>(end - begin);
    return 2.0 * std::sqrt(s * s + c * c) / count;
}

// The larger of a running worst difference and a new one, keeping a NaN once one appears
// (std::max would drop it), so that a comparison of the result fails.
inline double worseOf(double worst, double difference)
{
    if (std::isnan(worst))
        return worst;
    return difference <= worst ? worst : difference;
}

// The largest difference over the samples both hold; NaN as soon as either holds a
// non-finite value there, so that any comparison of the result fails.
inline double maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    {
        const double difference = std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
        if (!std::isfinite(difference))
            return std::numeric_limits<double>::quiet_NaN();
        if (difference > worst)
            worst = difference;
    }
    return worst;
}
} // namespace test_signals
