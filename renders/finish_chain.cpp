#include "renders/finish_chain.h"

#include "dsp/parallel_for.h"
#include "renders/finish_analysis.h"
#include "renders/finish_chunks.h"
#include "renders/low_end_balance.h"
#include "renders/resonance_suppression.h"
#include "renders/static_eq.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>

namespace
{
constexpr std::size_t shortestProcessed = 8192;
constexpr double workingLoudness = -18.0;
} // namespace

std::vector<double> applyFinishCompressor(const std::vector<double>& x)
{
    const double attack = std::exp(-1.0 / 480.0);
    const double release = std::exp(-1.0 / 9600.0);
    constexpr double slope = 0.6666666666666667;
    std::vector<double> out(x.size());
    double g = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double s = x[i];
        const double over = 20.0 * std::log10(std::fabs(s) + 1e-9) + 24.0;
        double target = 0.0;
        if (over >= 9.0)
            target = -slope * over;
        else if (over > -9.0)
            target = -slope * (over + 9.0) * (over + 9.0) / 36.0;
        const double c = g > target ? attack : release;
        g = (1.0 - c) * target + c * g;
        out[i] = s * std::pow(10.0, g / 20.0);
    }
    return out;
}

std::vector<double> applyFinishSaturator(const std::vector<double>& x)
{
    // Computed at run time: a folded constant could round tanh differently from the loop's
    // calls, and zero would no longer map to exactly zero.
    volatile double sixHundredths = 0.06;
    const double k = std::sqrt(sixHundredths);
    const double t0 = std::tanh(0.1 * k);
    const double den = (1.0 - t0 * t0) * k;
    constexpr double b0 = 1.012920836041679;
    constexpr double b1 = -0.9612374918749622;
    constexpr double a1 = 0.9741583279166415;
    std::vector<double> out(x.size());
    double prevIn = 0.0, prevEmphasised = 0.0, prevShaped = 0.0, prevOut = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double w = b0 * x[i] + b1 * prevIn + a1 * prevEmphasised;
        const double u = (std::tanh(k * (w + 0.1)) - t0) / den;
        const double d = (u - a1 * prevShaped - b1 * prevOut) / b0;
        prevIn = x[i];
        prevEmphasised = w;
        prevShaped = u;
        prevOut = d;
        out[i] = d;
    }
    return out;
}

std::vector<double> processFinishChunk(const std::vector<double>& chunk, double workingGain, bool saturate)
{
    std::vector<double> y(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i)
        y[i] = chunk[i] * workingGain;
    y = suppressResonances(y);
    y = deEss(y);
    y = applyFinishCompressor(y);
    y = applyStaticEq(y);
    if (saturate)
        y = applyFinishSaturator(y);
    return reduceNoise(y);
}

FinishRender::FinishRender(const std::vector<float>& in, bool sat, FinishChunkPass chunkPass)
    : input(in), saturate(sat), pass(std::move(chunkPass))
{
    passThrough = input.size() < shortestProcessed;
    if (passThrough)
        return;
    x.assign(input.begin(), input.end());
    loudness = measureIntegratedLoudness(x);
    workingGain = std::pow(10.0, (workingLoudness - loudness) / 20.0);
    starts = finishChunkStarts(x.size());
    processed.resize(starts.size());
}

float FinishRender::chunkProgress(std::size_t i) const
{
    return static_cast<float>(i) / static_cast<float>(starts.size());
}

void FinishRender::runChunk(std::size_t i)
{
    const std::uint64_t s = starts[i];
    const std::uint64_t e = finishChunkEnd(starts, i, x.size());
    const std::vector<double> chunk(x.begin() + static_cast<std::ptrdiff_t>(s),
                                    x.begin() + static_cast<std::ptrdiff_t>(e));
    processed[i] = pass(chunk, workingGain, saturate);
}

std::vector<float> FinishRender::complete(const ProgressCallback& progress)
{
    if (passThrough)
        return input;
    std::vector<double> joined = joinFinishChunks(processed, starts, x.size());
    processed = {};
    if (!progress(0.97f))
        return {};
    const std::vector<double> y = correctLowEndBalance(x, joined);
    joined = {};
    const double m = std::pow(10.0, (loudness - measureIntegratedLoudness(y)) / 20.0);
    std::vector<float> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        out[i] = static_cast<float>(y[i] * m);
    progress(1.0f);
    return out;
}

bool runFinishChunks(FinishRender& render, const ProgressCallback& progress, const std::function<void()>& sideWork)
{
    // Tasks start in order, each chunk announced before it starts; after a false answer no
    // further task starts. The answers come from the pool's threads, one at a time. The side
    // work goes second, so that a false first answer spares it.
    const std::size_t m = render.chunkCount();
    const bool hasSide = static_cast<bool>(sideWork);
    const std::size_t sideTask = hasSide ? std::min<std::size_t>(1, m) : m + 1;
    const std::size_t tasks = m + (hasSide ? 1 : 0);
    std::mutex announce;
    std::size_t next = 0;
    bool stopped = false;
    bool cancelled = false;
    auto claim = [&](std::size_t& task)
    {
        const std::lock_guard<std::mutex> guard(announce);
        if (stopped || next == tasks)
            return false;
        task = next++;
        if (task == sideTask)
            return true;
        const std::size_t chunk = task > sideTask ? task - 1 : task;
        if (!progress(render.chunkProgress(chunk)))
        {
            stopped = true;
            cancelled = true;
            return false;
        }
        return true;
    };
    auto run = [&](std::size_t task)
    {
        if (task == sideTask)
            sideWork();
        else
            render.runChunk(task > sideTask ? task - 1 : task);
    };
    const int workers = static_cast<int>(std::min<std::size_t>(tasks, static_cast<std::size_t>(offlineThreadCount())));
    parallelFor(workers, 1,
                [&](int begin, int end)
                {
                    for (int w = begin; w < end; ++w)
                    {
                        std::size_t task = 0;
                        while (claim(task))
                        {
                            try
                            {
                                run(task);
                            }
                            catch (...)
                            {
                                const std::lock_guard<std::mutex> guard(announce);
                                stopped = true;
                                throw;
                            }
                        }
                    }
                });
    return !cancelled;
}

std::vector<float> renderFinishChainWith(const FinishChunkPass& pass, const std::vector<float>& input,
                                         const ProgressCallback& progress, bool saturate)
{
    FinishRender render(input, saturate, pass);
    if (render.passesThrough())
        return input;
    if (!runFinishChunks(render, progress, {}))
        return {};
    return render.complete(progress);
}

std::vector<float> renderFinishChain(const std::vector<float>& input, const ProgressCallback& progress,
                                     bool saturate)
{
    return renderFinishChainWith(processFinishChunk, input, progress, saturate);
}
