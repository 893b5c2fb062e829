#include "dsp/fft.h"
#include "dsp/fft_vector_unit.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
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
    std::vector<double> reTwice, imTwice; // each value twice in a row, for two butterflies at once
};

constexpr int maxOrder = 40;

const StageTwiddles& stageTwiddles(int order, bool inverse)
{
    static StageTwiddles tables[2][maxOrder + 1];
    static std::once_flag built[2][maxOrder + 1];
    // Once built, a table is read without going through the once-flag again.
    static std::atomic<bool> ready[2][maxOrder + 1];
    StageTwiddles& t = tables[inverse ? 1 : 0][order];
    if (ready[inverse ? 1 : 0][order].load(std::memory_order_acquire))
        return t;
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
                       t.reTwice.resize(2 * half);
                       t.imTwice.resize(2 * half);
                       for (std::size_t k = 0; k < half; ++k)
                       {
                           t.reTwice[2 * k] = t.reTwice[2 * k + 1] = t.re[k];
                           t.imTwice[2 * k] = t.imTwice[2 * k + 1] = t.im[k];
                       }
                   });
    ready[inverse ? 1 : 0][order].store(true, std::memory_order_release);
    return t;
}

// The swaps of the bit-reversal permutation of 2^order elements, in the order the permutation
// loop makes them; kept per size like the twiddles.
struct Swap
{
    std::size_t i, j;
};

const std::vector<Swap>& bitReversalSwaps(int order)
{
    static std::vector<Swap> tables[maxOrder + 1];
    static std::once_flag built[maxOrder + 1];
    static std::atomic<bool> ready[maxOrder + 1];
    if (ready[order].load(std::memory_order_acquire))
        return tables[order];
    std::call_once(built[order],
                   [order]
                   {
                       const std::size_t n = std::size_t{1} << order;
                       auto& swaps = tables[order];
                       for (std::size_t i = 1, j = 0; i < n; ++i)
                       {
                           std::size_t bit = n >> 1;
                           for (; (j & bit) != 0; bit >>= 1)
                               j ^= bit;
                           j ^= bit;
                           if (i < j)
                               swaps.push_back({i, j});
                       }
                   });
    ready[order].store(true, std::memory_order_release);
    return tables[order];
}

#if defined(__GNUC__) && defined(__x86_64__)
#define MIRELANE_FFT_AVX2 1
// v = x w for two complex values at once, with the very operations of the plain loop below (no
// fused multiply-add): xr wr - xi wi and xi wr + xr wi.
__attribute__((target("avx2"))) inline __m256d twiddled(__m256d x, __m256d wr, __m256d wi)
{
    const __m256d swapped = _mm256_permute_pd(x, 0x5); // xi, xr per complex
    return _mm256_addsub_pd(_mm256_mul_pd(x, wr), _mm256_mul_pd(swapped, wi));
}

// One stage of half >= 2, two butterflies per step: u + v and u - v.
__attribute__((target("avx2"))) void stageTwoAtATime(double* z, std::size_t n, std::size_t half,
                                                     const double* wr, const double* wi)
{
    const std::size_t len = 2 * half;
    for (std::size_t b = 0; b < n; b += len)
    {
        double* lo = z + 2 * b;
        double* hi = z + 2 * (b + half);
        for (std::size_t k = 0; k < half; k += 2)
        {
            const __m256d u = _mm256_loadu_pd(lo + 2 * k);
            const __m256d v =
                twiddled(_mm256_loadu_pd(hi + 2 * k), _mm256_loadu_pd(wr + 2 * k), _mm256_loadu_pd(wi + 2 * k));
            _mm256_storeu_pd(lo + 2 * k, _mm256_add_pd(u, v));
            _mm256_storeu_pd(hi + 2 * k, _mm256_sub_pd(u, v));
        }
    }
}

// Two stages in one sweep, lengths 2h and 4h: in each block of 4h the stage of 2h works the pairs
// (k, k + h) and (k + 2h, k + 3h) with its twiddle k, then the stage of 4h the pairs (k, k + 2h)
// and (k + h, k + 3h) with its twiddles k and k + h; the same butterflies as two sweeps, with
// half the loads and stores.
__attribute__((target("avx2"))) void twoStagesTwoAtATime(double* z, std::size_t n, std::size_t h,
                                                         const StageTwiddles& a, const StageTwiddles& b)
{
    const double* ar = a.reTwice.data();
    const double* ai = a.imTwice.data();
    const double* br = b.reTwice.data();
    const double* bi = b.imTwice.data();
    for (std::size_t block = 0; block < n; block += 4 * h)
    {
        double* q0 = z + 2 * block;
        double* q1 = q0 + 2 * h;
        double* q2 = q1 + 2 * h;
        double* q3 = q2 + 2 * h;
        for (std::size_t k = 0; k < h; k += 2)
        {
            const std::size_t i = 2 * k;
            const __m256d war = _mm256_loadu_pd(ar + i), wai = _mm256_loadu_pd(ai + i);
            const __m256d x0 = _mm256_loadu_pd(q0 + i);
            const __m256d v1 = twiddled(_mm256_loadu_pd(q1 + i), war, wai);
            const __m256d x2 = _mm256_loadu_pd(q2 + i);
            const __m256d v3 = twiddled(_mm256_loadu_pd(q3 + i), war, wai);
            const __m256d y0 = _mm256_add_pd(x0, v1), y1 = _mm256_sub_pd(x0, v1);
            const __m256d y2 = _mm256_add_pd(x2, v3), y3 = _mm256_sub_pd(x2, v3);
            const __m256d v2 = twiddled(y2, _mm256_loadu_pd(br + i), _mm256_loadu_pd(bi + i));
            const __m256d v3b = twiddled(y3, _mm256_loadu_pd(br + i + 2 * h), _mm256_loadu_pd(bi + i + 2 * h));
            _mm256_storeu_pd(q0 + i, _mm256_add_pd(y0, v2));
            _mm256_storeu_pd(q2 + i, _mm256_sub_pd(y0, v2));
            _mm256_storeu_pd(q1 + i, _mm256_add_pd(y1, v3b));
            _mm256_storeu_pd(q3 + i, _mm256_sub_pd(y1, v3b));
        }
    }
}

// The stages of lengths 2 and 4 together, four complex values at a time held in registers;
// each butterfly is the plain loop's, with its stage's twiddles (1 + 0i for length 2, w0 and w1
// of length 4).
__attribute__((target("avx2"))) void firstTwoStages(double* z, std::size_t n, const double* wr4,
                                                    const double* wi4)
{
    const __m256d oneRe = _mm256_set1_pd(1.0);
    const __m256d oneIm = _mm256_setzero_pd();
    const __m256d w4r = _mm256_set_pd(wr4[1], wr4[1], wr4[0], wr4[0]);
    const __m256d w4i = _mm256_set_pd(wi4[1], wi4[1], wi4[0], wi4[0]);
    for (std::size_t i = 0; i < n; i += 4)
    {
        const __m256d a = _mm256_loadu_pd(z + 2 * i);     // z0, z1
        const __m256d b = _mm256_loadu_pd(z + 2 * i + 4); // z2, z3
        // Length 2: (z0, z1) and (z2, z3).
        const __m256d u2 = _mm256_permute2f128_pd(a, b, 0x20); // z0, z2
        const __m256d v2 = twiddled(_mm256_permute2f128_pd(a, b, 0x31), oneRe, oneIm); // z1, z3
        const __m256d sum2 = _mm256_add_pd(u2, v2);  // y0, y2
        const __m256d diff2 = _mm256_sub_pd(u2, v2); // y1, y3
        // Length 4: (y0, y2) with w0 and (y1, y3) with w1.
        const __m256d u4 = _mm256_permute2f128_pd(sum2, diff2, 0x20);                  // y0, y1
        const __m256d v4 = twiddled(_mm256_permute2f128_pd(sum2, diff2, 0x31), w4r, w4i); // y2, y3
        _mm256_storeu_pd(z + 2 * i, _mm256_add_pd(u4, v4));
        _mm256_storeu_pd(z + 2 * i + 4, _mm256_sub_pd(u4, v4));
    }
}

__attribute__((target("avx2"))) void scaleFourAtATime(double* z, std::size_t count, double factor)
{
    const __m256d f = _mm256_set1_pd(factor);
    for (std::size_t i = 0; i < count; i += 4)
        _mm256_storeu_pd(z + i, _mm256_mul_pd(_mm256_loadu_pd(z + i), f));
}

#endif
} // namespace

void fftInPlace(std::vector<std::complex<double>>& data, bool inverse)
{
    const std::size_t n = data.size();
    if (n < 2)
        return;

    int log2n = 0;
    while ((std::size_t{1} << log2n) < n)
        ++log2n;
    double* z = reinterpret_cast<double*>(data.data());
    for (const Swap& swap : bitReversalSwaps(log2n))
    {
#if defined(__SSE2__)
        // Each complex value moved whole.
        const __m128d a = _mm_loadu_pd(z + 2 * swap.i);
        const __m128d b = _mm_loadu_pd(z + 2 * swap.j);
        _mm_storeu_pd(z + 2 * swap.i, b);
        _mm_storeu_pd(z + 2 * swap.j, a);
#else
        std::swap(data[swap.i], data[swap.j]);
#endif
    }

    int order = 1;
    std::size_t len = 2;
#ifdef MIRELANE_FFT_AVX2
    const bool vector = avx2InUse();
    if (vector && n >= 4)
    {
        const StageTwiddles& t4 = stageTwiddles(2, inverse);
        firstTwoStages(z, n, t4.re.data(), t4.im.data());
        order = 3;
        len = 8;
    }
#endif
    for (; len <= n; len <<= 1, ++order)
    {
        const StageTwiddles& t = stageTwiddles(order, inverse);
        const double* tr = t.re.data();
        const double* ti = t.im.data();
        const std::size_t half = len / 2;
#ifdef MIRELANE_FFT_AVX2
        if (vector && half >= 2 && 2 * len <= n)
        {
            twoStagesTwoAtATime(z, n, half, t, stageTwiddles(order + 1, inverse));
            len <<= 1;
            ++order;
            continue;
        }
        if (vector && half >= 2)
        {
            stageTwoAtATime(z, n, half, t.reTwice.data(), t.imTwice.data());
            continue;
        }
#endif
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
        // n is a power of two: multiplying by its exact reciprocal rounds as the division does.
        const double reciprocal = 1.0 / static_cast<double>(n);
#ifdef MIRELANE_FFT_AVX2
        if (vector)
        {
            scaleFourAtATime(z, 2 * n, reciprocal);
            return;
        }
#endif
        for (std::size_t i = 0; i < 2 * n; ++i)
            z[i] *= reciprocal;
    }
}
