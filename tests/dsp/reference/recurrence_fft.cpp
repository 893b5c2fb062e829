/*
 * Transforms a complex sequence in place: it reorders the input by bit-reversed index, then merges
 * blocks of doubling length. The length must be a power of two, since the last block would
 * otherwise reach past the end.
 */
#include "recurrence_fft.h"

#include <cmath>
#include <utility>

void recurrenceFft(std::vector<std::complex<double>>& data, bool inverse)
{
    const std::size_t n = data.size();
    if (n < 2)
        return;
    // j counts in bit-reversed order by carrying from the top bit down; for n = 8 it runs 4, 2, 6,
    // 1, 5, 3, 7.
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        // Swaps each pair once; without the test the second visit would undo it.
        if (i < j)
            std::swap(data[i], data[j]);
    }
    const double pi = 3.14159265358979323846;
    for (std::size_t len = 2; len <= n; len <<= 1)
    {
        const double theta = (inverse ? 2.0 : -2.0) * pi / static_cast<double>(len);
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        for (std::size_t b = 0; b < n; b += len)
        {
            double wr = 1.0, wi = 0.0;
            for (std::size_t k = 0; k < len / 2; ++k)
            {
                const std::complex<double> u = data[b + k];
                const std::complex<double> x = data[b + k + len / 2];
                const std::complex<double> v(x.real() * wr - x.imag() * wi, x.real() * wi + x.imag() * wr);
                data[b + k] = u + v;
                data[b + k + len / 2] = u - v;
                // Kept apart because the next line still needs the old wr.
                const double nr = wr * c - wi * s;
                wi = wr * s + wi * c;
                wr = nr;
            }
        }
    }
    if (inverse)
        for (auto& z : data)
            z = std::complex<double>(z.real() / static_cast<double>(n), z.imag() / static_cast<double>(n));
}
