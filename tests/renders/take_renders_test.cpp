#include "dsp/resampler.h"
#include "finish_reference.h"
#include "renders/mic_model_settings.h"
#include "renders/take_renders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <vector>

namespace
{
std::vector<float> voiceLike(std::size_t n, double peak, unsigned seed = 5)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<float> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        phase += 2.0 * M_PI * (210.0 + 8.0 * std::sin(2.0 * M_PI * 4.0 * t)) / 48000.0;
        double v = 0.0;
        for (int k = 1; k <= 12; ++k)
            v += std::sin(k * phase) / k;
        const double envelope = 0.2 + 0.8 * std::fabs(std::sin(2.0 * M_PI * 0.9 * t));
        x[i] = static_cast<float>(peak * (0.5 * envelope * v + noise(rng)));
    }
    return x;
}

// A short room-like voicing kernel: the direct sound and a decaying tail.
std::vector<float> kernel()
{
    std::mt19937 rng(17);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> h(4096);
    h[0] = 0.8f;
    for (std::size_t k = 1; k < h.size(); ++k)
        h[k] = static_cast<float>(0.03 * noise(rng) * std::exp(-static_cast<double>(k) / 500.0));
    return h;
}

// Records every report; answers false at report number falseAt (0-based), true otherwise.
struct Recorder
{
    std::mutex guard;
    std::vector<float> reports;
    std::size_t falseAt = SIZE_MAX;
    ProgressCallback callback()
    {
        return [this](float p)
        {
            const std::lock_guard<std::mutex> lock(guard);
            reports.push_back(p);
            return reports.size() != falseAt + 1;
        };
    }
};

void expectSame(const std::vector<float>& a, const std::vector<float>& b, const char* what)
{
    std::size_t bad = 0;
    EXPECT_TRUE(reference::closeSamples(a, b, &bad))
        << what << " at " << bad << " of " << b.size() << ": " << (bad < a.size() ? a[bad] : NAN) << " vs "
        << (bad < b.size() ? b[bad] : NAN);
}
} // namespace

TEST(TakeRenders, LengthsAtTheTakeRate)
{
    // All four renders have hostLength samples: the converted render cut at the end or padded
    // with zeros. The restored render is the 48 kHz take converted back.
    const std::vector<float> take = voiceLike(72000, 0.3);
    const std::vector<float> h = kernel();
    struct Case
    {
        double rate;
        long delta;
    };
    const Case cases[] = {{44100.0, 0},   {44100.0, 500},  {44100.0, -500}, {48000.0, 0},
                          {48000.0, 300}, {48000.0, -300}, {96000.0, 0},    {96000.0, 1000},
                          {22050.0, 0},   {32000.0, -7},   {88200.0, 0},    {44099.7, 0}};
    for (const Case& c : cases)
    {
        const std::size_t converted = static_cast<std::size_t>(std::llround(72000.0 * c.rate / 48000.0));
        const std::size_t hostLength = static_cast<std::size_t>(static_cast<long>(converted) + c.delta);
        Recorder recorder;
        ProgressCallback progress = recorder.callback();
        const TakeRenders r = renderTakeRenders(take, h, c.rate, hostLength, progress, nullptr, 0.0);
        for (const std::vector<float>* v : {&r.restored, &r.voiced, &r.finished, &r.voicedFinished})
        {
            ASSERT_EQ(v->size(), hostLength) << c.rate << " " << c.delta;
            for (std::size_t i = converted; i < hostLength; ++i)
                ASSERT_EQ((*v)[i], 0.0f) << "padding at " << i;
            for (std::size_t i = 0; i < std::min(converted, hostLength); ++i)
                ASSERT_TRUE(std::isfinite((*v)[i]));
        }
        // Converted in parts or whole, the samples are the whole conversion's (a copy at the
        // job's own rate).
        std::vector<float> restored = resampleWindowedSinc(take, 48000.0, c.rate);
        restored.resize(hostLength, 0.0f);
        EXPECT_EQ(r.restored, restored) << c.rate << " " << c.delta;
    }
}

TEST(TakeRenders, EmptyTakeGivesFourEmptyRendersWithoutReports)
{
    Recorder recorder;
    ProgressCallback progress = recorder.callback();
    const MicModelSettings settings = makeMicModelSettings(0, 0.0, 0.2);
    const TakeRenders r = renderTakeRenders({}, kernel(), 44100.0, 0, progress, &settings, 0.5);
    EXPECT_TRUE(r.restored.empty() && r.voiced.empty() && r.finished.empty() && r.voicedFinished.empty());
    EXPECT_TRUE(recorder.reports.empty());
}

TEST(TakeRenders, ProgressRunsThroughBothFinishRendersThenOne)
{
    // Each single-chunk finish render reports 0, 0.97 and 1 of its own: scaled to 0.45 p for the
    // first and 0.45 + 0.45 p for the second, in single precision, then the final 1.
    Recorder recorder;
    ProgressCallback progress = recorder.callback();
    const TakeRenders r =
        renderTakeRenders(voiceLike(48000, 0.3), kernel(), 48000.0, 48000, progress, nullptr, 0.0);
    ASSERT_EQ(r.voicedFinished.size(), 48000u);
    const float a = 0.45f;
    EXPECT_EQ(recorder.reports, (std::vector<float>{a * 0.0f, a * 0.97f, a * 1.0f, a * 0.0f + a,
                                                    a * 0.97f + a, a * 1.0f + a, 1.0f}));

    // A take of two chunks: still non-decreasing, at most 0.9 until the final 1.
    Recorder longer;
    ProgressCallback longProgress = longer.callback();
    const TakeRenders l =
        renderTakeRenders(voiceLike(1152001, 0.3), kernel(), 44100.0, 1058401, longProgress, nullptr, 0.0);
    ASSERT_EQ(l.finished.size(), 1058401u);
    const std::vector<float> expected{0.0f,         a * 0.5f,      a * 0.97f,    a,   a * 0.0f + a,
                                      a * 0.5f + a, a * 0.97f + a, a * 1.0f + a, 1.0f};
    EXPECT_EQ(longer.reports, expected);
    for (std::size_t i = 0; i + 1 < longer.reports.size(); ++i)
    {
        EXPECT_LE(longer.reports[i], 0.9f);
        if (i > 0)
            EXPECT_LE(longer.reports[i - 1], longer.reports[i]);
    }
}

TEST(TakeRenders, CancellationGivesFourEmptyRenders)
{
    // False on the first report (first finish render), on the first report of the second
    // finish render, and at its 0.97: four empty renders, and nothing reported afterwards.
    const std::vector<float> take = voiceLike(48000, 0.3);
    for (const std::size_t falseAt : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}})
    {
        Recorder recorder;
        recorder.falseAt = falseAt;
        ProgressCallback progress = recorder.callback();
        const TakeRenders r = renderTakeRenders(take, kernel(), 44100.0, 44100, progress, nullptr, 0.0);
        EXPECT_TRUE(r.restored.empty() && r.voiced.empty() && r.finished.empty() && r.voicedFinished.empty())
            << falseAt;
        EXPECT_EQ(recorder.reports.size(), falseAt + 1) << "reports after the false answer";
    }
    // The first finish render's last report (0.45) is ignored, like the final 1.
    Recorder ignored;
    ignored.falseAt = 2;
    ProgressCallback progress = ignored.callback();
    const TakeRenders r = renderTakeRenders(take, kernel(), 44100.0, 44100, progress, nullptr, 0.0);
    EXPECT_EQ(r.finished.size(), 44100u);

    // Shorter than 8192 samples, the finish renders pass through silently: the only report is
    // the final 1, which cannot cancel.
    Recorder shortTake;
    shortTake.falseAt = 0;
    ProgressCallback shortProgress = shortTake.callback();
    const TakeRenders s =
        renderTakeRenders(voiceLike(8191, 0.3), kernel(), 48000.0, 8191, shortProgress, nullptr, 0.0);
    EXPECT_EQ(s.voicedFinished.size(), 8191u);
    EXPECT_EQ(shortTake.reports, std::vector<float>{1.0f});
}

TEST(TakeRenders, MatchTheOneThreadEvaluation)
{
    // 25 s (two chunks per finish render) with no mic model, with the mic model at 20 cm, and
    // with proximity: every render against a plain sequential evaluation. Without settings the
    // voiced finished render is saturated, with settings it is not; the finished render always is.
    const std::vector<float> take = voiceLike(1200000, 0.4, 21);
    const std::vector<float> h = kernel();
    const MicModelSettings settings = makeMicModelSettings(0, 0.0, 0.2);
    struct Case
    {
        const MicModelSettings* settings;
        double proximity;
        double rate;
    };
    const Case cases[] = {{nullptr, 0.0, 48000.0}, {&settings, 0.0, 44100.0}, {nullptr, 0.545, 48000.0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.settings != nullptr ? "mic model" : c.proximity > 0.0 ? "proximity" : "plain");
        const std::size_t hostLength = static_cast<std::size_t>(std::llround(1200000.0 * c.rate / 48000.0));
        Recorder recorder;
        ProgressCallback progress = recorder.callback();
        const TakeRenders fast =
            renderTakeRenders(take, h, c.rate, hostLength, progress, c.settings, c.proximity);
        const reference::Renders direct =
            reference::takeRenders(take, h, c.rate, hostLength, c.settings, c.proximity);
        // The conversion runs in parts, each giving the whole conversion's samples.
        EXPECT_EQ(fast.restored, direct.restored);
        EXPECT_EQ(fast.voiced, direct.voiced);
        expectSame(fast.finished, direct.finished, "finished");
        expectSame(fast.voicedFinished, direct.voicedFinished, "voicedFinished");

        // The saturation rule, seen against the other choice for the voiced finished render.
        if (c.rate == 48000.0 || c.settings != nullptr)
        {
            std::vector<float> voiced48 = convolveFft(take, h);
            if (c.settings != nullptr)
                voiced48 = applyMicModel(voiced48, *c.settings);
            voiced48 = applyProximityEq(voiced48, c.proximity);
            std::vector<float> other = reference::finishChain(voiced48, c.settings != nullptr);
            other = resampleWindowedSinc(other, 48000.0, c.rate);
            other.resize(hostLength, 0.0f);
            double largest = 0.0;
            for (std::size_t i = 0; i < hostLength; ++i)
                largest =
                    std::max(largest, std::fabs(static_cast<double>(other[i]) - fast.voicedFinished[i]));
            EXPECT_GT(largest, 1e-4) << "the other saturation choice gives the same render";
        }
    }
}
