/*
 * Checks the bulk conversions powersToDecibels and decibelsToFactors in two ways. Results are
 * compared with std::log10 and std::pow, within a few units in the last place for ordinary values
 * and exactly for special ones. They are also compared bit for bit between long arrays and single
 * values, and between runs with AVX2 switched on and off. The last test puts fftInPlace through
 * the same on and off comparison. Random inputs come from fixed seeds, so a failure repeats on the
 * same standard library.
 */
#include "dsp/stft_levels.h"

#include "dsp/fft.h"
#include "dsp/fft_vector_unit.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

namespace
{
std::vector<double> levelsOf(const std::vector<double>& powers)
{
    // Filled with -1 so that an output the call skips stands out; a power of 1, for example,
    // should give 0.
    std::vector<double> levels(powers.size(), -1.0);
    powersToDecibels(powers.data(), levels.data(), powers.size());
    return levels;
}

// A few units in the last place of the library's value, never less than 1e-15 dB.
bool closeToLibrary(double fast, double x)
{
    const double direct = 10.0 * std::log10(x);
    // The bound grows with the level: at -180 dB it is about 1.6e-13. The 1e-15 floor takes over
    // below roughly 1.1 dB, where a purely relative bound would shrink to nothing around a power
    // of 1.
    const double allowed = std::max(1e-15, 4.0 * std::numeric_limits<double>::epsilon() * std::abs(direct));
    return std::isfinite(fast) && std::abs(fast - direct) <= allowed;
}
} // namespace

TEST(PowersToDecibels, FollowsTheLibraryLogarithmAcrossTheRange)
{
    // Includes both ends of the normal range and values just beside 1, where the logarithm is
    // almost zero and a small absolute error is a large relative one.
    std::vector<double> powers = {1e-18,   1e-30 + 1e-18, 1.0,         10.0,        100.0,
                                  0.5,     2.0,           3.0,         1e-12,       1e12,
                                  DBL_MIN, DBL_MAX,       1.0 + 1e-15, 1.0 - 1e-15, 1.0 + 1e-9};
    // The mantissa's fold at sqrt 2 and its neighbours, in several octaves.
    for (const double octave : {1.0, 0x1p-60, 0x1p40})
        for (const double m :
             {std::nextafter(std::sqrt(2.0), 0.0), std::sqrt(2.0), std::nextafter(std::sqrt(2.0), 2.0),
              std::nextafter(1.0, 0.0), std::nextafter(2.0, 0.0)})
            powers.push_back(octave * m);
    // Powers spread evenly in decibels from -300 dB to +100 dB, the stages' span and beyond.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> db(-300.0, 100.0);
    for (int i = 0; i < 20000; ++i)
        powers.push_back(std::pow(10.0, db(random) / 10.0));

    const std::vector<double> levels = levelsOf(powers);
    // Counts each miss but prints only the first five, so a broken conversion does not flood the
    // log with 20000 lines.
    int reported = 0;
    for (std::size_t i = 0; i < powers.size(); ++i)
        if (!closeToLibrary(levels[i], powers[i]) && reported++ < 5)
            ADD_FAILURE() << "power " << powers[i] << ": " << levels[i] << " against "
                          << 10.0 * std::log10(powers[i]);
    EXPECT_EQ(reported, 0);
}

TEST(PowersToDecibels, ValuesOutsideThePositiveNormalsTakeTheLibraryLogarithm)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double power;
        double level; // NaN: the level must be NaN
    } cases[] = {
        {0.0, -inf},
        {-0.0, -inf},
        {inf, inf},
        {-1.0, nan},
        {nan, nan},
        {-inf, nan},
        {DBL_MIN / 4.0, 10.0 * std::log10(DBL_MIN / 4.0)},
        {DBL_TRUE_MIN, 10.0 * std::log10(DBL_TRUE_MIN)},
    };
    // Each value in every lane of a group of four, and once more after the groups.
    for (const auto& c : cases)
        for (std::size_t lane = 0; lane < 5; ++lane)
        {
            // Five values make one group of four and one left over. The others have a power of 1
            // and must stay at exactly 0 dB, which shows that a special value does not disturb its
            // neighbours.
            std::vector<double> powers(5, 1.0);
            powers[lane] = c.power;
            const std::vector<double> levels = levelsOf(powers);
            for (std::size_t i = 0; i < powers.size(); ++i)
            {
                if (i != lane)
                    EXPECT_EQ(levels[i], 0.0) << c.power << " lane " << lane;
                else if (std::isnan(c.level))
                    EXPECT_TRUE(std::isnan(levels[i])) << c.power;
                else
                    EXPECT_EQ(levels[i], c.level) << c.power;
            }
        }
}

TEST(PowersToDecibels, GroupsAndSingleValuesGiveTheSameBits)
{
    // Groups of four take the vector unit where there is one, single values the plain path.
    std::mt19937 random(9);
    std::uniform_real_distribution<double> db(-200.0, 60.0);
    // 4099 is 4 * 1024 + 3, so three values are left after the last full group.
    std::vector<double> powers(4099);
    for (double& p : powers)
        p = std::pow(10.0, db(random) / 10.0);
    const std::vector<double> together = levelsOf(powers);
    for (std::size_t i = 0; i < powers.size(); ++i)
    {
        double alone = 0.0;
        powersToDecibels(&powers[i], &alone, 1);
        // Checked separately because two equal infinities would pass the comparison below.
        ASSERT_TRUE(std::isfinite(alone)) << i;
        ASSERT_EQ(together[i], alone) << i;
    }
}

namespace
{
std::vector<double> factorsOf(const std::vector<double>& db, double divisor)
{
    // A power of ten is never negative, so a slot still at -1 was not written.
    std::vector<double> factors(db.size(), -1.0);
    decibelsToFactors(db.data(), divisor, factors.data(), db.size());
    return factors;
}
} // namespace

TEST(DecibelsToFactors, FollowsTheLibraryPowerOfTen)
{
    // The two zeros must stay first: the exact checks at the end of the loop read factors[0] and
    // factors[1].
    std::vector<double> db = {0.0, -0.0, 1.0, -1.0, 10.0, -10.0, 20.0, 60.0, -60.0, 3.0103, 1e-12, -1e-300};
    std::mt19937 random(4);
    std::uniform_real_distribution<double> spread(-400.0, 400.0);
    for (int i = 0; i < 20000; ++i)
        db.push_back(spread(random));
    for (const double divisor : {10.0, 20.0, 60.0})
    {
        const std::vector<double> factors = factorsOf(db, divisor);
        int reported = 0;
        for (std::size_t i = 0; i < db.size(); ++i)
        {
            const double direct = std::pow(10.0, db[i] / divisor);
            // Purely relative, which works because the direct value is never zero here: the
            // quotients stay within 40 either way, so the factors lie between 1e-40 and 1e40.
            const double allowed = 4.0 * std::numeric_limits<double>::epsilon() * direct;
            const bool close = std::isfinite(factors[i]) && std::abs(factors[i] - direct) <= allowed;
            if (!close && reported++ < 5)
                ADD_FAILURE() << db[i] << " dB over " << divisor << ": " << factors[i] << " against "
                              << direct;
        }
        EXPECT_EQ(reported, 0) << divisor;
        EXPECT_EQ(factors[0], 1.0);
        EXPECT_EQ(factors[1], 1.0);
    }
}

TEST(DecibelsToFactors, FarQuotientsAndNaNTakeTheLibraryPower)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Divided by 10, 3000 gives 1e300, still finite, while 5000 gives 10^500, which overflows to
    // infinity, and -5000 underflows to 0.
    const double cases[] = {3000.0, -3000.0, 5000.0, -5000.0, inf, -inf, 1e300};
    for (const double db : cases)
        for (std::size_t lane = 0; lane < 5; ++lane)
        {
            std::vector<double> values(5, 0.0);
            values[lane] = db;
            const std::vector<double> factors = factorsOf(values, 10.0);
            for (std::size_t i = 0; i < values.size(); ++i)
                EXPECT_EQ(factors[i], i == lane ? std::pow(10.0, db / 10.0) : 1.0) << db << " lane " << lane;
        }
    // NaN has a loop of its own because it compares unequal even to itself, so EXPECT_EQ could not
    // accept it.
    for (std::size_t lane = 0; lane < 5; ++lane)
    {
        std::vector<double> values(5, 0.0);
        values[lane] = nan;
        EXPECT_TRUE(std::isnan(factorsOf(values, 60.0)[lane])) << lane;
    }
}

TEST(DecibelsToFactors, GroupsAndSingleValuesGiveTheSameBits)
{
    std::mt19937 random(10);
    std::uniform_real_distribution<double> spread(-40.0, 40.0);
    std::vector<double> db(4099);
    for (double& v : db)
        v = spread(random);
    for (const double divisor : {10.0, 60.0})
    {
        // The whole array and the single calls must use the same divisor; a factor depends on db /
        // divisor, so 30 dB gives 1000 over 10 but about 3.16 over 60.
        const std::vector<double> together = factorsOf(db, divisor);
        for (std::size_t i = 0; i < db.size(); ++i)
        {
            double alone = 0.0;
            decibelsToFactors(&db[i], divisor, &alone, 1);
            ASSERT_TRUE(std::isfinite(alone)) << i;
            ASSERT_EQ(together[i], alone) << i;
        }
    }
}

// The plain loops give the vector loops' bits: the FFT at every size up to 2^16 both ways, the
// levels and the factors.
TEST(VectorUnit, ThePlainLoopsGiveTheVectorLoopsBits)
{
    std::mt19937 random(12);
    std::normal_distribution<double> noise(0.0, 4.0);
    std::uniform_real_distribution<double> db(-250.0, 60.0);
    // Order 0 is a single element, order 16 is 65536 of them.
    for (int order = 0; order <= 16; ++order)
        for (const bool inverse : {false, true})
        {
            std::vector<std::complex<double>> vector(std::size_t{1} << order);
            for (auto& z : vector)
                z = {noise(random), noise(random)};
            // Copied before the transform, which overwrites its input.
            auto plain = vector;
            fftInPlace(vector, inverse);
            setAvx2InUse(false);
            fftInPlace(plain, inverse);
            // Switched back on before the assertions, since a failed ASSERT returns from the test
            // and would otherwise leave the plain loops in use for later tests.
            setAvx2InUse(true);
            for (std::size_t i = 0; i < vector.size(); ++i)
            {
                ASSERT_EQ(vector[i].real(), plain[i].real()) << "order " << order << " bin " << i;
                ASSERT_EQ(vector[i].imag(), plain[i].imag()) << "order " << order << " bin " << i;
            }
        }

    // 1027 is 4 * 256 + 3, so both full groups and leftover values are compared.
    std::vector<double> powers(1027), gains(1027);
    for (std::size_t i = 0; i < powers.size(); ++i)
    {
        powers[i] = std::pow(10.0, db(random) / 10.0);
        // Scaled down to between -50 and 12 dB, which over 60 keeps the factors at moderate sizes.
        gains[i] = db(random) / 5.0;
    }
    std::vector<double> levels(powers.size()), plainLevels(powers.size());
    std::vector<double> factors(gains.size()), plainFactors(gains.size());
    powersToDecibels(powers.data(), levels.data(), powers.size());
    decibelsToFactors(gains.data(), 60.0, factors.data(), gains.size());
    setAvx2InUse(false);
    powersToDecibels(powers.data(), plainLevels.data(), powers.size());
    decibelsToFactors(gains.data(), 60.0, plainFactors.data(), gains.size());
    setAvx2InUse(true);
    for (std::size_t i = 0; i < powers.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(levels[i]) && std::isfinite(factors[i])) << i;
        ASSERT_EQ(levels[i], plainLevels[i]) << i;
        ASSERT_EQ(factors[i], plainFactors[i]) << i;
    }
}
