#include "dsp/fft.h"

#include <cmath>
#include <mutex>
#include <utility>

namespace
{
// The twiddles of one stage, w_0 = 1 and w_(k+1) from w_k by the stage's recurrence. Every block
// of a stage starts the recurrence afresh and takes the same steps, so the sequence is computed
// once per stage length and direction and kept: the same values, without the multiplies per
// butterfly.
struct StageTwiddles
{
    std::vector<double> re, im;
};

constexpr int maxOrder = 40;

const StageTwiddles& stageTwiddles(int order, bool inverse)
{
    static StageTwiddles tables[2][maxOrder + 1];
    static std::once_flag built[2][maxOrder + 1];
    StageTwiddles& t = tables[inverse ? 1 : 0][order];
    std::call_once(built[inverse ? 1 : 0][order],
                   [&]
                   {
                       const double pi = 3.14159265358979323846;
                       const std::size_t len = std::size_t{1} << order;
                       const double theta = (inverse ? 2.0 : -2.0) * pi / static_cast<double>(len);
                       const double c = std::cos(theta);
                       const double s = std::sin(theta);
                       const std::size_t half = len / 2;
                       t.re.resize(half);
                       t.im.resize(half);
                       double wr = 1.0, wi = 0.0;
                       for (std::size_t k = 0; k < half; ++k)
                       {
                           t.re[k] = wr;
                           t.im[k] = wi;
                           const double nr = wr * c - wi * s;
                           wi = wr * s + wi * c;
                           wr = nr;
                       }
                   });
    return t;
}
} // namespace

void fftInPlace(std::vector<std::complex<double>>& data, bool inverse)
{
    const std::size_t n = data.size();
    if (n < 2)
        return;

    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(data[i], data[j]);
    }

    double* z = reinterpret_cast<double*>(data.data());
    int order = 1;
    for (std::size_t len = 2; len <= n; len <<= 1, ++order)
    {
        const StageTwiddles& t = stageTwiddles(order, inverse);
        const double* tr = t.re.data();
        const double* ti = t.im.data();
        const std::size_t half = len / 2;
        for (std::size_t b = 0; b < n; b += len)
        {
            double* lo = z + 2 * b;
            double* hi = z + 2 * (b + half);
            for (std::size_t k = 0; k < half; ++k)
            {
                const double wr = tr[k], wi = ti[k];
                const double ur = lo[2 * k], ui = lo[2 * k + 1];
                const double xr = hi[2 * k], xi = hi[2 * k + 1];
                // The plain complex multiply, written out.
                const double vr = xr * wr - xi * wi;
                const double vi = xr * wi + xi * wr;
                lo[2 * k] = ur + vr;
                lo[2 * k + 1] = ui + vi;
                hi[2 * k] = ur - vr;
                hi[2 * k + 1] = ui - vi;
            }
        }
    }

    if (inverse)
    {
        const double scale = static_cast<double>(n);
        for (std::size_t i = 0; i < 2 * n; ++i)
            z[i] /= scale;
    }
}
