/*
 * Converts arrays of powers to decibels and arrays of decibels back to linear factors, using short
 * series on numbers split into exponent and remainder. Both public functions ask avx2InUse() once
 * per call, then run either a loop of four values at a time or a plain loop over decibels() or
 * factor(). The vector loops repeat the scalar arithmetic step for step and hand their leftover
 * values to the scalar functions, so a change to a constant, a term or the order of operations
 * must be made in both forms or results will differ between machines.
 */
#include "dsp/stft_levels.h"
#include "dsp/fft_vector_unit.h"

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
// Entry j is 2 / (2j + 1) and multiplies s^(2j); the one remaining factor s is applied after the
// loop.
constexpr double series[terms] = {2.0,        2.0 / 3.0,  2.0 / 5.0,  2.0 / 7.0,  2.0 / 9.0,
                                  2.0 / 11.0, 2.0 / 13.0, 2.0 / 15.0, 2.0 / 17.0, 2.0 / 19.0};
constexpr std::uint64_t mantissaBits = 0x000fffffffffffffULL;
constexpr std::uint64_t oneBits = 0x3ff0000000000000ULL;

bool isPositiveNormal(double x)
{
    // NaN fails both comparisons, so it goes to the library together with zero, subnormals,
    // negative values and infinity.
    return x >= DBL_MIN && x <= DBL_MAX;
}

double decibels(double x)
{
    if (!isPositiveNormal(x))
        return 10.0 * std::log10(x);
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // The sign bit of a positive x is 0, so the shift leaves just the biased exponent: 8.0 gives
    // 1026 - 1023 = 3.
    double e = static_cast<double>(static_cast<int>(bits >> 52) - 1023);
    // Putting the exponent field of 1.0 over the mantissa gives m in [1, 2).
    const std::uint64_t mBits = (bits & mantissaBits) | oneBits;
    double m;
    std::memcpy(&m, &mBits, sizeof m);
    // Halving the upper part centres m on 1, where s is small and the series short enough: 7 is
    // 1.75 * 2^2, becomes 0.875 * 2^3, and s is -0.125 / 1.875, about -0.067.
    if (m > sqrtTwo)
    {
        m *= 0.5;
        e += 1.0;
    }
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    // Horner's scheme in z, from the highest coefficient down.
    double p = series[terms - 1];
    for (int j = terms - 2; j >= 0; --j)
        p = p * z + series[j];
    // The small terms are added together before the large one, which keeps their low bits. For x =
    // 1 both e and s are 0, so the result is exactly 0.
    return e * tenLog10TwoHigh + (e * tenLog10TwoLow + (s * p) * tenOverLnTen);
}

// 10^q = 2^n 10^r with n = q log2 10 rounded to the nearest integer and r = q - n log10 2
// (|r ln 10| <= ln 2 / 2), 10^r being e^(r ln 10) as its Taylor series to the 13th power.
// log10 2 is split so that n times its high part (32 significant bits) is exact, and n is
// rounded by adding and taking off 1.5 2^52, which leaves n in the low bits of the sum.
constexpr double log2OfTen = 0x1.a934f0979a371p+1;
constexpr double log10OfTwoHigh = 0x1.3441350800000p-2;
constexpr double log10OfTwoLow = 0x1.f79fef311f12bp-34;
constexpr double lnTen = 0x1.26bb1bbb55516p+1;
constexpr double roundingShift = 0x1.8p52;
constexpr double largestQuotient = 300.0;
constexpr int exponentialTerms = 14;
constexpr double exponentialSeries[exponentialTerms] = {
    0x1.0000000000000p+0,  0x1.0000000000000p+0,  0x1.0000000000000p-1,  0x1.5555555555555p-3,
    0x1.5555555555555p-5,  0x1.1111111111111p-7,  0x1.6c16c16c16c17p-10, 0x1.a01a01a01a01ap-13,
    0x1.a01a01a01a01ap-16, 0x1.71de3a556c734p-19, 0x1.27e4fb7789f5cp-22, 0x1.ae64567f544e4p-26,
    0x1.1eed8eff8d898p-29, 0x1.6124613a86d09p-33};

double factor(double db, double divisor)
{
    const double q = db / divisor;
    // Written as a negated "less than" so that NaN takes this branch too. Below 300 the size of n
    // is at most 997, so 2^n is still a normal double and can be built from its exponent bits.
    if (!(std::abs(q) < largestQuotient))
        return std::pow(10.0, q);
    const double t = q * log2OfTen;
    // For q = 1, t is 3.32 and n becomes 3; r is then 1 - 0.90309 = 0.09691, e^g is 1.25, and 1.25
    // * 8 gives 10. The addition and subtraction must both be carried out as written: if they were
    // cancelled algebraically, n would stay unrounded.
    const double shifted = t + roundingShift;
    const double n = shifted - roundingShift;
    const double g = ((q - n * log10OfTwoHigh) - n * log10OfTwoLow) * lnTen;
    double p = exponentialSeries[exponentialTerms - 1];
    for (int j = exponentialTerms - 2; j >= 0; --j)
        p = p * g + exponentialSeries[j];
    std::uint64_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    // The shift drops all but the low 12 bits of the sum, so the bits of the rounding constant
    // vanish and n + 1023 lands in the exponent field. This works for negative n as well, because
    // the low bits hold it in two's complement.
    const std::uint64_t scaleBits = (bits + 1023) << 52;
    double scale;
    std::memcpy(&scale, &scaleBits, sizeof scale);
    return p * scale;
}

#if defined(__GNUC__) && defined(__x86_64__)
// Tells the public functions below that the vector loops exist; other compilers and processors
// build the scalar loops alone.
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
        // The comparison mask is all ones or all zeros per lane, so the AND yields 1.0 where m was
        // halved and 0.0 elsewhere.
        e = _mm256_add_pd(e, _mm256_and_pd(above, _mm256_set1_pd(1.0)));
        const __m256d s =
            _mm256_div_pd(_mm256_sub_pd(m, _mm256_set1_pd(1.0)), _mm256_add_pd(m, _mm256_set1_pd(1.0)));
        const __m256d z = _mm256_mul_pd(s, s);
        __m256d p = _mm256_set1_pd(series[terms - 1]);
        for (int j = terms - 2; j >= 0; --j)
            p = _mm256_add_pd(_mm256_mul_pd(p, z), _mm256_set1_pd(series[j]));
        const __m256d tail = _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(tenLog10TwoLow)),
                                           _mm256_mul_pd(_mm256_mul_pd(s, p), _mm256_set1_pd(tenOverLnTen)));
        // All four lanes are stored first and the unsuitable ones overwritten below. That repair
        // reads x again after out has been written, so the two arrays must not overlap.
        _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(tenLog10TwoHigh)), tail));

        const __m256d normal = _mm256_and_pd(_mm256_cmp_pd(v, _mm256_set1_pd(DBL_MIN), _CMP_GE_OQ),
                                             _mm256_cmp_pd(v, _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ));
        // A mask of 0xf means all four lanes are positive and normal, and the slower lane-by-lane
        // pass is skipped.
        if (_mm256_movemask_pd(normal) != 0xf)
            for (std::size_t j = i; j < i + 4; ++j)
                if (!isPositiveNormal(x[j]))
                    out[j] = 10.0 * std::log10(x[j]);
    }
    // The last 0 to 3 values.
    for (; i < count; ++i)
        out[i] = decibels(x[i]);
}

// Vector twin of factor(). As above, the input is read again after the output is stored, so db and
// out must not overlap.
__attribute__((target("avx2"))) void factorsFourAtATime(const double* db, double divisor, double* out,
                                                        std::size_t count)
{
    const __m256d d = _mm256_set1_pd(divisor);
    const __m256d shift = _mm256_set1_pd(roundingShift);
    const __m256d largest = _mm256_set1_pd(largestQuotient);
    // Clears the sign bit, which gives the absolute value of q.
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256i bias = _mm256_set1_epi64x(1023);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
    {
        const __m256d q = _mm256_div_pd(_mm256_loadu_pd(db + i), d);
        const __m256d t = _mm256_mul_pd(q, _mm256_set1_pd(log2OfTen));
        const __m256d shifted = _mm256_add_pd(t, shift);
        const __m256d n = _mm256_sub_pd(shifted, shift);
        const __m256d g =
            _mm256_mul_pd(_mm256_sub_pd(_mm256_sub_pd(q, _mm256_mul_pd(n, _mm256_set1_pd(log10OfTwoHigh))),
                                        _mm256_mul_pd(n, _mm256_set1_pd(log10OfTwoLow))),
                          _mm256_set1_pd(lnTen));
        __m256d p = _mm256_set1_pd(exponentialSeries[exponentialTerms - 1]);
        for (int j = exponentialTerms - 2; j >= 0; --j)
            p = _mm256_add_pd(_mm256_mul_pd(p, g), _mm256_set1_pd(exponentialSeries[j]));
        const __m256d scale =
            _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(shifted), bias), 52));
        _mm256_storeu_pd(out + i, _mm256_mul_pd(p, scale));

        const __m256d inRange = _mm256_cmp_pd(_mm256_and_pd(q, magnitude), largest, _CMP_LT_OQ);
        // One lane out of range sends the whole group through factor(). The lanes that were in
        // range get the same value again, so no test per lane is needed.
        if (_mm256_movemask_pd(inRange) != 0xf)
            for (std::size_t j = i; j < i + 4; ++j)
                out[j] = factor(db[j], divisor);
    }
    for (; i < count; ++i)
        out[i] = factor(db[i], divisor);
}

#endif
} // namespace

void powersToDecibels(const double* powers, double* levels, std::size_t count)
{
#ifdef MIRELANE_LEVELS_AVX2
    // The vector functions contain AVX2 instructions whatever the rest of the build targets, so
    // they may run only behind this check.
    if (avx2InUse())
    {
        decibelsFourAtATime(powers, levels, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i)
        levels[i] = decibels(powers[i]);
}

void decibelsToFactors(const double* decibels, double divisor, double* factors, std::size_t count)
{
#ifdef MIRELANE_LEVELS_AVX2
    if (avx2InUse())
    {
        factorsFourAtATime(decibels, divisor, factors, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i)
        factors[i] = factor(decibels[i], divisor);
}
