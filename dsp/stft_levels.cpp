#include "dsp/stft_levels.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{
// x = 2^e m with m in (sqrt 1/2, sqrt 2]; 10 log10 x = e 10 log10 2 + (10 / ln 10) ln m, and
// ln m = 2 atanh s with s = (m - 1) / (m + 1), |s| < 0.1716, as an odd series to s^19.
// 10 log10 2 is split so that e times its high part (32 significant bits) is exact.
constexpr double tenLog10TwoHigh = 0x1.8151824c00000p+1;
constexpr double tenLog10TwoLow = 0x1.d61fabf59b5d8p-33;
constexpr double tenOverLnTen = 0x1.15f2ced384f29p+2;
constexpr double sqrtTwo = 0x1.6a09e667f3bcdp+0;
constexpr int terms = 10;
constexpr double series[terms] = {2.0,        2.0 / 3.0,  2.0 / 5.0,  2.0 / 7.0,  2.0 / 9.0,
                                  2.0 / 11.0, 2.0 / 13.0, 2.0 / 15.0, 2.0 / 17.0, 2.0 / 19.0};
constexpr std::uint64_t mantissaBits = 0x000fffffffffffffULL;
constexpr std::uint64_t oneBits = 0x3ff0000000000000ULL;

bool isPositiveNormal(double x)
{
    return x >= DBL_MIN && x <= DBL_MAX;
}

double decibels(double x)
{
    if (!isPositiveNormal(x))
        return 10.0 * std::log10(x);
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    double e = static_cast<double>(static_cast<int>(bits >> 52) - 1023);
    const std::uint64_t mBits = (bits & mantissaBits) | oneBits;
    double m;
    std::memcpy(&m, &mBits, sizeof m);
    if (m > sqrtTwo)
    {
        m *= 0.5;
        e += 1.0;
    }
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    double p = series[terms - 1];
    for (int j = terms - 2; j >= 0; --j)
        p = p * z + series[j];
    return e * tenLog10TwoHigh + (e * tenLog10TwoLow + (s * p) * tenOverLnTen);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define MIRELANE_LEVELS_AVX2 1
// Four values at a time with the very operations of decibels() above (no fused multiply-add).
__attribute__((target("avx2"))) void decibelsFourAtATime(const double* x, double* out, std::size_t count)
{
    const __m256i mantissa = _mm256_set1_epi64x(static_cast<long long>(mantissaBits));
    const __m256i one = _mm256_set1_epi64x(static_cast<long long>(oneBits));
    const __m256d twoTo52 = _mm256_set1_pd(0x1p52);
    const __m256d exponentBias = _mm256_set1_pd(0x1p52 + 1023.0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
    {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256i bits = _mm256_castpd_si256(v);
        // The exponent field written into the low bits of 2^52, then 2^52 + 1023 taken off.
        __m256d e = _mm256_sub_pd(
            _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_castpd_si256(twoTo52))),
            exponentBias);
        __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, mantissa), one));
        const __m256d above = _mm256_cmp_pd(m, _mm256_set1_pd(sqrtTwo), _CMP_GT_OQ);
        m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), above);
        e = _mm256_add_pd(e, _mm256_and_pd(above, _mm256_set1_pd(1.0)));
        const __m256d s =
            _mm256_div_pd(_mm256_sub_pd(m, _mm256_set1_pd(1.0)), _mm256_add_pd(m, _mm256_set1_pd(1.0)));
        const __m256d z = _mm256_mul_pd(s, s);
        __m256d p = _mm256_set1_pd(series[terms - 1]);
        for (int j = terms - 2; j >= 0; --j)
            p = _mm256_add_pd(_mm256_mul_pd(p, z), _mm256_set1_pd(series[j]));
        const __m256d tail = _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(tenLog10TwoLow)),
                                           _mm256_mul_pd(_mm256_mul_pd(s, p), _mm256_set1_pd(tenOverLnTen)));
        _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(tenLog10TwoHigh)), tail));

        const __m256d normal = _mm256_and_pd(_mm256_cmp_pd(v, _mm256_set1_pd(DBL_MIN), _CMP_GE_OQ),
                                             _mm256_cmp_pd(v, _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ));
        if (_mm256_movemask_pd(normal) != 0xf)
            for (std::size_t j = i; j < i + 4; ++j)
                if (!isPositiveNormal(x[j]))
                    out[j] = 10.0 * std::log10(x[j]);
    }
    for (; i < count; ++i)
        out[i] = decibels(x[i]);
}

bool hasAvx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif
} // namespace

void powersToDecibels(const double* powers, double* levels, std::size_t count)
{
#ifdef MIRELANE_LEVELS_AVX2
    if (hasAvx2())
    {
        decibelsFourAtATime(powers, levels, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i)
        levels[i] = decibels(powers[i]);
}
