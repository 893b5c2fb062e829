/*
 * Checks the stage that puts synthetic room behind a restored take whose phrase tails die away
 * faster than the dry take's. makeRoomImpulse and restoreAmbience are held against literal, slow
 * evaluations of the same formulas: the impulse must match exactly, the mixed take to within a
 * float step. Fixtures are built in layers, a voice cut into phrases with silence between and then
 * room convolved on at a chosen level, so the gain to expect is known beforehand. The plain
 * version fixes the 1.5 dB margin, the -20 to -40 dB range and the room itself, so calls to the
 * stage must pass the same numbers.
 */
#include "restorer/ambience.h"

#include "dsp/fft.h"
#include "dsp/fft_convolution.h"

#include "test_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

// The room impulse written out plainly from its recipe, for an exact comparison.
std::vector<float> plainRoomImpulse(double rt, double preDelayMs)
{
    // The standard fixes the output of mt19937 for a given seed but leaves the algorithm of
    // std::normal_distribution to the library. Writing the normal draw out below is what makes an
    // exact comparison possible on more than one platform.
    std::mt19937 engine(87);
    auto uniform = [&]
    {
        // The two draws stand in separate statements because their order matters: the first gives
        // the low 21 bits, the second the high 32. Together they fill the 53 bits a double holds
        // exactly, so the result lies in [0, 1).
        const std::uint64_t a = engine();
        const std::uint64_t b = engine();
        const std::uint64_t bits = (b << 21) | (a >> 11);
        return std::ldexp(static_cast<double>(bits), -53);
    };
    bool haveSecond = false;
    double second = 0.0;
    auto normal = [&]
    {
        if (haveSecond)
        {
            haveSecond = false;
            return second;
        }
        for (;;)
        {
            // Polar method: a point drawn in the square from -1 to 1 is kept only if it falls
            // inside the unit circle and off both axes. A rejected pair still uses up four engine
            // outputs, so the rejection rule shapes every later sample.
            double p = 2.0 * uniform() - 1.0;
            double q = 2.0 * uniform() - 1.0;
            double s = p * p + q * q;
            if (!(s < 1.0) || p == 0.0 || q == 0.0)
                continue;
            double f;
            if (s > 1e-4)
                f = std::sqrt(-2.0 * std::log(s) / s);
            else
            {
                // Near the centre p and q are scaled up by a power of two before squaring, which
                // keeps s away from tiny values. Scaling by 2^-e divides s by 2^(2e), so its true
                // logarithm is log(s) + e * 2 ln 2, and 2 ln 2 is the constant below. The scaled p
                // and q are the ones multiplied by f, so the scale cancels.
                const int e = std::ilogb(std::max(std::fabs(p), std::fabs(q)));
                p = std::scalbn(p, -e);
                q = std::scalbn(q, -e);
                s = p * p + q * q;
                f = std::sqrt(-2.0 * (std::log(s) + e * 1.3862943611198906) / s);
            }
            // One accepted point yields two normal values: p's is returned now and q's on the next
            // call, without touching the engine.
            second = f * q;
            haveSecond = true;
            return f * p;
        }
    };
    // The body lasts 1.6 decay times but at least 0.08 s: rt 0.22 gives 0.352 s or 16896 samples,
    // while rt 0.03 would give 0.048 s and is raised to 3840 samples.
    const int k = static_cast<int>(std::max(1.6 * rt, 0.08) * 48000);
    const int d = static_cast<int>(preDelayMs * 48000 / 1000);
    std::vector<double> body(k);
    for (int j = 0; j < k; ++j)
    {
        const double z = normal();
        // The amplitude falls by a factor of 1000, or 60 dB, each rt seconds, so a body of 1.6 rt
        // ends 96 dB down.
        body[j] = std::pow(10.0, ((j / 48000.0) * (-3)) / rt) * z;
    }
    // A linear fade-in over 4 ms; it makes body[0] exactly zero. It has to come before the
    // reflections are added: without pre-delay the first one lands at sample 148, inside the fade,
    // and would be weakened by it.
    for (int j = 0; j < std::min(k, 192); ++j)
        body[j] = body[j] * j / 192;
    const double taps[5][2] = {{3.1, 0.55}, {4.7, -0.42}, {6.3, 0.35}, {8.2, -0.28}, {10.9, 0.22}};
    for (const auto& tap : taps)
    {
        const int index = static_cast<int>((preDelayMs + tap[0]) * 48000 / 1000);
        if (index < k)
            body[index] = 6 * tap[1] + body[index];
    }
    // Coefficients of two one-pole filters run in series, a low-pass at 5000 Hz and a high-pass at
    // 180 Hz. Both start from rest, so the zero in body[0] stays zero.
    const double a = std::exp(-2 * pi * 5000 / 48000), b = std::exp(-2 * pi * 180 / 48000);
    double v = 0.0, y = 0.0;
    for (double& x : body)
    {
        const double nv = (1 - a) * x + a * v;
        // The high-pass works on the change in the low-pass output, so v must still hold the
        // previous value here and is updated afterwards.
        const double ny = ((1 + b) / 2) * (nv - v) + b * y;
        x = ny;
        v = nv;
        y = ny;
    }
    double e = 0.0;
    for (double x : body)
        e += x * x;
    std::vector<float> out(d + k, 0.0f);
    // Scaling to unit energy comes after the filters, since they change the energy. Rounding to
    // float is the last step; everything before it stays in double.
    for (int j = 0; j < k; ++j)
        out[d + j] = static_cast<float>(body[j] / std::sqrt(e));
    return out;
}

// The stage evaluated plainly: one transform per frame, on one thread.
// tails, when given, receives the target and the restored take's tail drop.
struct Tails
{
    // Both stay NaN when the take is returned before any tail is measured, that is, when it is too
    // short or no phrase end is found.
    double target = std::numeric_limits<double>::quiet_NaN();
    double current = std::numeric_limits<double>::quiet_NaN();
};
std::vector<float> plainAmbience(const std::vector<float>& dry, const std::vector<float>& wet, double* gainDb,
                                 Tails* tails = nullptr)
{
    *gainDb = std::numeric_limits<double>::quiet_NaN();
    // Only the stretch both takes share is analysed, though the room is later added over the whole
    // of wet.
    const int n = static_cast<int>(std::min(dry.size(), wet.size()));
    if (n < 16384)
        return wet;
    const int frames = n / 512 + 1;
    std::vector<double> w(2048);
    for (int k = 0; k < 2048; ++k)
        w[k] = std::sqrt(0.5 - 0.5 * std::cos(2 * pi * k / 2048));
    // Level in dB of frame j, centred on sample 512 * j, with zeros outside the shared stretch.
    // Bins are 23.4375 Hz wide, so 13 to 256 cover about 305 to 6000 Hz. The 1e-20 puts digital
    // silence at -200 dB instead of minus infinity.
    auto level = [&](int j, auto source)
    {
        std::vector<std::complex<double>> x(2048);
        for (int k = 0; k < 2048; ++k)
        {
            const int p = 512 * j - 1024 + k;
            x[k] = (p >= 0 && p < n) ? static_cast<double>(source(p)) * w[k] : 0.0;
        }
        fftInPlace(x, false);
        double e = 0.0;
        for (int k = 13; k <= 256; ++k)
            e += std::norm(x[k]);
        return 10 * std::log10(e + 1e-20);
    };
    auto wetAt = [&](int i) { return wet[i]; };
    auto dryAt = [&](int i) { return dry[i]; };
    std::vector<double> l(frames);
    for (int j = 0; j < frames; ++j)
        l[j] = level(j, wetAt);
    std::vector<double> sorted = l;
    std::sort(sorted.begin(), sorted.end());
    // A phrase counts as loud enough when it lies no more than 12 dB under the 95th percentile of
    // the frame levels.
    const double u = sorted[static_cast<int>((frames - 1) * 0.95)] - 12;
    std::vector<int> ends;
    // The bounds leave room for the frames read on either side of j. The loop runs at all only
    // from 43 frames up, where j = 14 is the single candidate.
    for (int j = 14; j < frames - 28; ++j)
    {
        double m = 0, a = 0;
        for (int i = j - 9; i <= j - 1; ++i)
            m += l[i];
        m /= 9;
        for (int i = j + 9; i <= j + 22; ++i)
            a += l[i];
        a /= 14;
        // Frame j ends a phrase if the nine frames before it are loud on average, the stretch from
        // 9 to 22 frames later is more than 25 dB lower, and the level crosses 6 dB under the lead
        // exactly at j. The last condition on l[j - 1] keeps one fall from being counted at
        // several neighbouring frames.
        if (m > u && a < m - 25 && l[j] < m - 6 && l[j - 1] >= m - 6)
            ends.push_back(j);
    }
    if (ends.empty())
        return wet;
    // Median over the phrase ends of how far the tail lies below its lead, in dB, so a more
    // negative result means faster tails. The ends found in wet serve for every source, which
    // keeps dry, wet and the trial mixes comparable phrase by phrase.
    auto tailLevel = [&](auto source)
    {
        std::vector<double> drops;
        for (int e : ends)
        {
            double tail = 0, lead = 0;
            for (int i = e + 7; i <= e + 22; ++i)
                tail += level(i, source);
            for (int i = e - 9; i <= e - 1; ++i)
                lead += level(i, source);
            drops.push_back(tail / 16 - lead / 9);
        }
        std::sort(drops.begin(), drops.end());
        const std::size_t mid = drops.size() / 2;
        return drops.size() % 2 ? drops[mid] : (drops[mid - 1] + drops[mid]) / 2;
    };
    const double target = tailLevel(dryAt) - 1.5;
    const double current = tailLevel(wetAt);
    // Stored before the next return, so a caller can see how far the tails fall even when no room
    // is added.
    if (tails)
        *tails = {target, current};
    if (!std::isfinite(target) || !std::isfinite(current) || current >= target - 0.5)
        return wet;
    const std::vector<float> reverb = convolveFft(wet, plainRoomImpulse(0.22, 1.5));
    double a = -20, b = -40;
    // Halving between -20 and -40 dB. If the tails at the middle gain still fall too far, more
    // room is needed and the quiet end moves up: after -30 dB the next trial is -25, otherwise
    // -35. Seven steps leave an interval of 20 / 128 = 0.15625 dB, and its middle is the gain
    // used.
    for (int step = 0; step < 7; ++step)
    {
        const double m = (a + b) / 2;
        const double g = std::pow(10.0, m / 20);
        auto mixed = [&](int i) { return wet[i] + static_cast<float>(g) * reverb[i]; };
        if (tailLevel(mixed) < target)
            b = m;
        else
            a = m;
    }
    *gainDb = (a + b) / 2;
    std::vector<float> out = wet;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = out[i] + static_cast<float>(std::pow(10.0, *gainDb / 20)) * reverb[i];
    return out;
}

// Phrases of a harmonic voice that stop dead, with silence between them.
std::vector<float> phrasesStoppingDead(std::size_t length, double peak)
{
    std::vector<float> voice = test_signals::voice(length, 48000.0, 3);
    float largest = 0.0f;
    for (float v : voice)
        largest = std::max(largest, std::abs(v));
    for (std::size_t i = 0; i < length; ++i)
    {
        // 0.7 s of voice and then 0.5 s of zeros, so 6 s hold five phrases. The silence is long
        // enough for the 22 frames (about 0.23 s) read after a phrase end.
        const double t = std::fmod(static_cast<double>(i) / 48000.0, 1.2);
        voice[i] = t < 0.7 ? static_cast<float>(voice[i] * peak / largest) : 0.0f;
    }
    return voice;
}

// A long, smooth room (0.4 s) unlike the stage's own.
std::vector<float> longRoom()
{
    std::vector<float> room(24000);
    std::mt19937 random(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (std::size_t i = 0; i < room.size(); ++i)
        room[i] =
            static_cast<float>(gauss(random) * std::pow(10.0, -3.0 * static_cast<double>(i) / 48000.0 / 0.4));
    return room;
}

// x with room behind it at roomDb (the room scaled to unit energy).
std::vector<float> withRoom(const std::vector<float>& x, double roomDb, std::vector<float> room = longRoom())
{
    double energy = 0.0;
    for (float v : room)
        energy += static_cast<double>(v) * v;
    // With the room at unit energy roomDb compares directly with the gain the stage picks, because
    // its own impulse has unit energy too.
    const double scale = std::pow(10.0, roomDb / 20.0) / std::sqrt(energy);
    for (float& v : room)
        v = static_cast<float>(v * scale);
    return test_signals::sum(x, convolveFft(x, room));
}

// x with the stage's own room behind each 1.2 s phrase at that phrase's level.
std::vector<float> withRoomPerPhrase(const std::vector<float>& x, const std::vector<double>& roomDb)
{
    std::vector<float> out = x;
    for (std::size_t p = 0; p < roomDb.size(); ++p)
    {
        std::vector<float> phrase(x.size(), 0.0f);
        // 57600 samples are 1.2 s, the phrase period of phrasesStoppingDead. Each phrase is
        // convolved alone, but its room is added over the full length, so a tail may run on into
        // the next phrase.
        for (std::size_t i = p * 57600; i < std::min(x.size(), (p + 1) * 57600); ++i)
            phrase[i] = x[i];
        const std::vector<float> room = withRoom(phrase, roomDb[p], makeRoomImpulse(0.22, 1.5));
        for (std::size_t i = 0; i < x.size(); ++i)
            out[i] += room[i] - phrase[i];
    }
    return out;
}

void expectWithinFloatStep(const std::vector<float>& actual, const std::vector<float>& expected,
                           const char* name)
{
    // A fatal assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    int reported = 0;
    for (std::size_t i = 0; i < actual.size(); ++i)
    {
        const double a = actual[i], e = expected[i];
        // Below full scale the limit is 1e-7; from 1.0 up it is the gap to the next float, which
        // is about 1.2e-7 at 1.0 and doubles with each power of two.
        const double tolerance = std::abs(e) >= 1.0 ? std::nextafter(std::abs(static_cast<float>(e)), 1e30f) -
                                                          std::abs(static_cast<float>(e))
                                                    : 1e-7;
        const bool close = std::isfinite(a) && std::isfinite(e) && std::abs(a - e) <= tolerance;
        if (!close && reported++ < 5)
            ADD_FAILURE() << name << " sample " << i << ": " << a << " against " << e;
    }
}
} // namespace

TEST(RoomImpulse, LengthsPreDelayBodyStartAndUnitEnergy)
{
    const struct
    {
        double rt, preDelayMs;
        std::size_t zeros, body;
    } cases[] = {
        {0.22, 1.5, 72, 16896},
        {0.03, 1.5, 72, 3840}, // the body never gets shorter than 0.08 s
        {0.5, 0.0, 0, 38400},
        {0.001, 20.0, 960, 3840}, // the last reflection would sit beyond the body
    };
    for (const auto& c : cases)
    {
        const std::vector<float> h = makeRoomImpulse(c.rt, c.preDelayMs);
        ASSERT_EQ(h.size(), c.zeros + c.body) << c.rt;
        for (std::size_t i = 0; i < c.zeros; ++i)
            EXPECT_EQ(h[i], 0.0f) << c.rt << " sample " << i;
        // The first body sample is zero through the fade-in and the second is not, so the two
        // checks together pin the pre-delay to the sample.
        EXPECT_EQ(h[c.zeros], 0.0f) << c.rt;
        EXPECT_NE(h[c.zeros + 1], 0.0f) << c.rt;
        double energy = 0.0;
        for (float v : h)
            energy += static_cast<double>(v) * v;
        EXPECT_NEAR(energy, 1.0, 1e-5) << c.rt;
    }
    EXPECT_EQ(makeRoomImpulse(0.22, 1.5).size(), 16968u);
}

TEST(RoomImpulse, EveryCallDrawsTheSameSamplesFromItsRecipe)
{
    const std::vector<float> first = makeRoomImpulse(0.22, 1.5);
    EXPECT_EQ(makeRoomImpulse(0.22, 1.5), first);
    EXPECT_EQ(first, plainRoomImpulse(0.22, 1.5));
    EXPECT_EQ(makeRoomImpulse(0.03, 1.5), plainRoomImpulse(0.03, 1.5));
    EXPECT_EQ(makeRoomImpulse(0.5, 0.0), plainRoomImpulse(0.5, 0.0));

    // The noise decays 60 dB in 0.22 s: the last 0.05 s of the body hold far less than the
    // first 0.05 s after the fade-in.
    double early = 0.0, late = 0.0;
    // This window starts 0.298 s before the late one, which at 60 dB per 0.22 s is a drop of about
    // 81 dB; the 60 dB asked for below leaves a margin.
    for (std::size_t i = 72 + 192; i < 72 + 192 + 2400; ++i)
        early += static_cast<double>(first[i]) * first[i];
    for (std::size_t i = first.size() - 2400; i < first.size(); ++i)
        late += static_cast<double>(first[i]) * first[i];
    EXPECT_GT(10.0 * std::log10(early / late), 60.0);
}

TEST(Ambience, TooLittleToGoOnReturnsTheRestoredTake)
{
    const std::vector<float> phrases = phrasesStoppingDead(6 * 48000, 0.5);
    const std::vector<float> roomy = withRoom(phrases, -12.0);
    const std::vector<float> silence(6 * 48000, 0.0f);
    const struct
    {
        const char* name;
        std::vector<float> dry, wet;
    } cases[] = {
        {"dry shorter than 16384", std::vector<float>(roomy.begin(), roomy.begin() + 16383), phrases},
        {"wet shorter than 16384", roomy, std::vector<float>(phrases.begin(), phrases.begin() + 16383)},
        {"fewer than 43 frames", std::vector<float>(roomy.begin(), roomy.begin() + 21503),
         std::vector<float>(phrases.begin(), phrases.begin() + 21503)},
        {"silent take", roomy, silence},
        {"identical takes", phrases, phrases},
        {"dry tails no slower", phrases, withRoom(phrases, -12.0)},
    };
    for (const auto& c : cases)
    {
        const std::vector<float> out = restoreAmbience(c.dry, c.wet, 1.5, -20.0, -40.0);
        EXPECT_EQ(out, c.wet) << c.name;
    }
}

TEST(Ambience, TailsThatFallTooFastGetRoomOnTheHalvingGrid)
{
    const std::vector<float> wet = phrasesStoppingDead(6 * 48000, 0.5);
    // With the stage's own room behind the dry take, the halving settles 1.5 dB (the margin)
    // below that room's level, to within a step or two; a long room is never reached.
    const std::vector<float> ownRoom = makeRoomImpulse(0.22, 1.5);
    const struct
    {
        const char* name;
        std::vector<float> dry;
        double lowestDb, highestDb;
    } cases[] = {
        {"own room at -30 dB", withRoom(wet, -30.0, ownRoom), -32.5, -30.5},
        {"own room at -25 dB", withRoom(wet, -25.0, ownRoom), -27.5, -25.5},
        {"long room at -12 dB", withRoom(wet, -12.0), -20.078125 - 1e-4, -20.078125 + 1e-4},
        // The median phrase's room counts, not the mean (-31.7 dB): the second phrase, at -30 dB,
        // ends twice (its voice dips just before it stops), so it holds both middle places.
        {"rooms of -25 .. -40 dB", withRoomPerPhrase(wet, {-25.0, -30.0, -26.0, -39.0, -40.0}), -32.5, -30.5},
    };
    for (const auto& c : cases)
    {
        const std::vector<float>& dry = c.dry;
        const std::vector<float> out = restoreAmbience(dry, wet, 1.5, -20.0, -40.0);
        ASSERT_EQ(out.size(), wet.size()) << c.name;

        // The added signal is the restored take through the room, at one gain.
        const std::vector<float> reverb = convolveFft(wet, makeRoomImpulse(0.22, 1.5));
        double cross = 0.0, power = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i)
        {
            cross += (static_cast<double>(out[i]) - wet[i]) * reverb[i];
            power += static_cast<double>(reverb[i]) * reverb[i];
        }
        // Projecting the added signal onto the reverb recovers the gain: if out - wet is g *
        // reverb, cross / power is g.
        const double gainDb = 20.0 * std::log10(cross / power);
        ASSERT_TRUE(std::isfinite(gainDb)) << c.name;
        EXPECT_GE(gainDb, -39.921875 - 1e-4) << c.name;
        EXPECT_LE(gainDb, -20.078125 + 1e-4) << c.name;
        // Possible gains are -20 - 0.15625 * (step + 0.5), from -20.078125 dB at step 0 to
        // -39.921875 dB at step 127, so step must come out whole.
        const double step = (gainDb + 20.0) / -0.15625 - 0.5;
        EXPECT_NEAR(step, std::round(step), 1e-3) << c.name << " at " << gainDb << " dB";
        EXPECT_GE(gainDb, c.lowestDb) << c.name;
        EXPECT_LE(gainDb, c.highestDb) << c.name;

        double plainGainDb = 0.0;
        const std::vector<float> plain = plainAmbience(dry, wet, &plainGainDb);
        EXPECT_NEAR(gainDb, plainGainDb, 1e-4) << c.name;
        expectWithinFloatStep(out, plain, c.name);
    }
}

TEST(Ambience, RoomIsAddedOnlyWhenTheTailsFallHalfADecibelBeyondTheTarget)
{
    // Both takes with the stage's own room, the restored take's a little quieter: its tails
    // then fall a little faster. The target lies 1.5 dB below the dry take's tail drop.
    const std::vector<float> phrases = phrasesStoppingDead(6 * 48000, 0.5);
    const std::vector<float> room = makeRoomImpulse(0.22, 1.5);
    const std::vector<float> dry = withRoom(phrases, -30.0, room);
    int seen[2] = {0, 0};
    // If the tails follow the room level dB for dB, the mark lies near -32 dB, 1.5 + 0.5 dB under
    // the dry take's room: -31.8 should stay untouched and -32.2 should get room.
    for (double wetRoomDb : {-30.5, -31.0, -31.5, -31.8, -32.2, -32.5, -33.0, -34.0})
    {
        const std::vector<float> wet = withRoom(phrases, wetRoomDb, room);
        double gainDb = 0.0;
        Tails tails;
        plainAmbience(dry, wet, &gainDb, &tails);
        ASSERT_TRUE(std::isfinite(tails.target) && std::isfinite(tails.current)) << wetRoomDb;
        const double below = tails.target - tails.current; // how far the tails fall beyond the target
        if (std::abs(below - 0.5) < 0.05)
            continue; // too near the mark to tell
        const bool expectRoom = below > 0.5;
        ++seen[expectRoom];
        const std::vector<float> out = restoreAmbience(dry, wet, 1.5, -20.0, -40.0);
        EXPECT_EQ(out != wet, expectRoom)
            << wetRoomDb << " dB room, tails " << below << " dB beyond the target";
    }
    // The fixture holds takes on both sides of the mark, with some that fall beyond the
    // target by less than 0.5 dB.
    EXPECT_GT(seen[0], 0);
    // Without these counts the skip above could leave one side of the mark untested and the test
    // would still pass.
    EXPECT_GT(seen[1], 0);
}

TEST(Ambience, ALongerRestoredTakeGetsRoomOverAllOfIt)
{
    const std::vector<float> wet = phrasesStoppingDead(6 * 48000, 1.6); // peaks above full scale
    std::vector<float> dry = withRoom(wet, -15.0);
    // The room is made from the full take and then cut, so dry ends 0.2 s into the last phrase,
    // which runs from 4.8 to 5.5 s.
    dry.resize(5 * 48000);
    const std::vector<float> out = restoreAmbience(dry, wet, 1.5, -20.0, -40.0);
    ASSERT_EQ(out.size(), wet.size());
    double plainGainDb = 0.0;
    const std::vector<float> plain = plainAmbience(dry, wet, &plainGainDb);
    ASSERT_TRUE(std::isfinite(plainGainDb));
    expectWithinFloatStep(out, plain, "longer wet");
    // The last phrase's tail, beyond the dry take's end, carries room too.
    double added = 0.0;
    // wet is zero from 5.5 s to its end, so a difference here can come only from the added room.
    for (std::size_t i = static_cast<std::size_t>(5.5 * 48000); i < static_cast<std::size_t>(5.7 * 48000);
         ++i)
        added += std::abs(static_cast<double>(out[i]) - wet[i]);
    EXPECT_GT(added, 0.0);
}
