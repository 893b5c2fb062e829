// Cost of one editor tick plus one full repaint of the 392 x 600 window with the software
// renderer, in the busiest state: a ready take playing, the meter moving and a quip with its
// arrow on screen. Prints the thread's CPU time and the wall time per frame, and the share of
// one core at 62.5 frames a second (target: at most 5 %).
#include "editor/mirelane_editor.h"
#include "processor/mirelane_processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace
{
// One frame every 16 ms: 1 / 0.016 = 62.5.
constexpr double framesPerSecond = 62.5;
// Only printed as the target at the end; no result is compared with it and the exit code does not
// depend on it.
constexpr double targetShare = 0.05;

// Builds a take whose four renders are equal in length and content, so whichever one is shown or
// played costs the same. At 83.9 s and 48 kHz each holds about 4.03 million floats, roughly 16 MB.
std::unique_ptr<Take> makeTake(double seconds, double sampleRate)
{
    auto take = std::make_unique<Take>();
    const auto length = static_cast<size_t>(seconds * sampleRate);
    take->restored.resize(length);
    for (size_t i = 0; i < length; ++i)
    {
        const double t = double(i) / sampleRate;
        // A 180 Hz tone under a slow envelope that falls to zero about every 4.5 s (pi / 0.7), so
        // the level varies along the take instead of being flat. The peak stays at or below 0.6.
        take->restored[i] =
            float(0.6 * std::abs(std::sin(0.7 * t)) * std::sin(2.0 * 3.141592653589793 * 180.0 * t));
    }
    take->voiced = take->restored;
    take->finished = take->restored;
    take->voicedFinished = take->restored;
    take->sampleRate = sampleRate;
    return take;
}

// Plays the audio thread's part as the writer of the peak queue. The slot is handed to the reader
// when scope is destroyed, which is after the value has been stored.
void pushPeak(MirelaneProcessor& processor, float peak)
{
    const auto scope = processor.peakFifo.write(1);
    // When the queue is full the block size is 0 and the peak is dropped, so nothing is written
    // outside the reserved slot.
    if (scope.blockSize1 > 0)
        processor.peakBuffer[scope.startIndex1] = peak;
}

// CPU time of this thread, so the figure is what the frames take of a core whatever else the
// machine runs meanwhile.
double threadMicroseconds()
{
    // Seconds and nanoseconds are both scaled to microseconds: 2 s and 500,000 ns give 2,000,500.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return 1e6 * static_cast<double>(t.tv_sec) + 1e-3 * static_cast<double>(t.tv_nsec);
}

// Per-frame figures of one run. The first is thread CPU time; the other three are wall time, so
// they also contain any time the thread spent waiting or preempted.
struct Measurement
{
    double cpuMicroseconds; // mean
    double meanMicroseconds;
    double medianMicroseconds;
    double p95Microseconds;
};

// Plays the given number of frames and times each one. The peak, the play position and the note
// are set before the clocks start, so only the tick and the repaint are measured. Needs at least
// one frame, because the means divide by the number of timings and the median reads one of them.
Measurement run(MirelaneProcessor& processor, MirelaneEditor& editor, int frames, bool withQuip)
{
    // One image serves all frames, which keeps its allocation out of the timings.
    juce::Image canvas(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                       juce::SoftwareImageType());
    const double sampleRate = 48000.0;
    // 48000 x 0.016 = 768 samples per frame. A run of 2000 frames moves the position to 1,536,000
    // samples, or 32 s, well inside the 83.9 s take.
    const auto samplesPerFrame = static_cast<juce::int64>(sampleRate * 0.016);
    juce::int64 position = 0;
    std::vector<double> times;
    times.reserve(static_cast<size_t>(frames));
    double cpu = 0.0;

    for (int frame = 0; frame < frames; ++frame)
    {
        // What the audio thread hands over in 16 ms at 48 kHz: about 0.7 peaks, here one.
        pushPeak(processor, 0.2f + 0.6f * std::abs(std::sin(0.05f * float(frame))));
        position += samplesPerFrame;
        processor.blockPosition.store(position);
        // Frame 0 always shows a fresh note; later ones are renewed every 200 frames, or sooner if
        // the editor has dropped the note. Between renewals it ages in real time.
        if (withQuip && (!editor.quipNote.current.has_value() || frame % 200 == 0))
        {
            // Keep a note half-way through its life: typed, arrow drawn, wobbling.
            editor.quipNote.show("no cloud.\ncouldn't afford one", juce::Colour(0xffecebe6u), true, true);
            // shownAt is in seconds on JUCE's millisecond counter, so moving it 1.5 s into the
            // past makes the note that old at once.
            editor.quipNote.current->shownAt = juce::Time::getMillisecondCounterHiRes() * 0.001 - 1.5;
        }

        // The CPU clock is read first here and last below, so its interval encloses the wall-clock
        // one.
        const double cpuStart = threadMicroseconds();
        const auto start = std::chrono::steady_clock::now();
        editor.timerCallback();
        {
            // The inner scope destroys the graphics context before the end time is taken, so its
            // teardown counts as part of the frame.
            juce::Graphics g(canvas);
            editor.paintEntireComponent(g, false);
        }
        const auto end = std::chrono::steady_clock::now();
        cpu += threadMicroseconds() - cpuStart;
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    double sum = 0.0;
    for (const double t : times)
        sum += t;
    // The percentiles index into the sorted times: with 2000 frames the median is element 1000 and
    // the 95th percentile element 1900, which leaves 99 times above it.
    std::sort(times.begin(), times.end());
    return {cpu / double(times.size()), sum / double(times.size()), times[times.size() / 2],
            times[times.size() * 95 / 100]};
}
// The frames that callgrind counts (--collect-atstart=no --toggle-collect='*countedFrames*').
__attribute__((noinline)) void countedFrames(MirelaneProcessor& processor, MirelaneEditor& editor, int frames)
{
    // Goes through a function of its own that is kept out of line, so callgrind can switch
    // counting on by its name. The warm-up in main calls run directly and is therefore not
    // counted.
    run(processor, editor, frames, true);
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI gui;
    {
        MirelaneProcessor processor;
        processor.stopThread(5000); // the take state stays as set here
        // The take and its flags are in place before the editor is constructed, so it finds a
        // ready take from its first tick.
        processor.publishTake(makeTake(83.9, 48000.0));
        processor.rendersReady.store(true);
        processor.takeAudible.store(true);
        processor.takeState.store(TakeState::ready);

        auto editor = std::make_unique<MirelaneEditor>(processor);
        editor->stopTimer(); // ticks come from the loop below
        editor->setVisible(true);

        // The result is thrown away; these 200 frames only bring the editor to a steady state
        // before anything is counted or printed.
        run(processor, *editor, 200, true); // intro, overview, caches

        // --frames N: only N frames of the busiest scene, untimed by callgrind's count.
        if (argc == 3 && juce::String(argv[1]) == "--frames")
        {
            countedFrames(processor, *editor, juce::String(argv[2]).getIntValue());
            // The editor refers to the processor, so it has to go first.
            editor.reset();
            return 0;
        }

        std::printf("editor tick + full repaint, %d x %d, software renderer\n", editor->getWidth(),
                    editor->getHeight());
        std::printf("%-46s %10s %10s %10s %10s %12s\n", "scene", "cpu us", "wall us", "median us", "p95 us",
                    "core share");
        for (const bool withQuip : {true, false})
        {
            const auto m = run(processor, *editor, 2000, withQuip);
            // Microseconds per frame become the share of a core: 800 us x 1e-6 x 62.5 = 0.05,
            // exactly the 5 % target.
            const double share = m.cpuMicroseconds * 1e-6 * framesPerSecond;
            std::printf("%-46s %10.1f %10.1f %10.1f %10.1f %11.2f%%\n",
                        withQuip ? "ready take playing, meter moving, quip shown"
                                 : "ready take playing, meter moving",
                        m.cpuMicroseconds, m.meanMicroseconds, m.medianMicroseconds, m.p95Microseconds,
                        100.0 * share);
        }
        // Where the time goes, part by part, in the busiest scene.
        {
            juce::Image canvas(juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true,
                               juce::SoftwareImageType());
            // Mean CPU time of 1000 calls of one part. Whatever the body does besides painting,
            // such as making the graphics context, is included.
            const auto timeOf = [&](const std::function<void()>& body)
            {
                const int frames = 1000;
                const double start = threadMicroseconds();
                for (int i = 0; i < frames; ++i)
                    body();
                return (threadMicroseconds() - start) / frames;
            };
            // keepQuip dereferences the current note, so one has to be shown before the first
            // call.
            editor->quipNote.show("no cloud.\ncouldn't afford one", juce::Colour(0xffecebe6u), true, true);
            // Puts the age back to 1.5 s on each call; otherwise the note would grow older through
            // the 1000 repeats and the later ones would draw a different stage of it.
            const auto keepQuip = [&]
            { editor->quipNote.current->shownAt = juce::Time::getMillisecondCounterHiRes() * 0.001 - 1.5; };
            std::printf("  of which (cpu): tick %.1f us", timeOf(
                                                              [&]
                                                              {
                                                                  // Gives each tick a new peak to read, as in run, but
                                                                  // leaves the play position where the last run put
                                                                  // it.
                                                                  pushPeak(processor, 0.5f);
                                                                  editor->timerCallback();
                                                                  keepQuip();
                                                              }));
            std::printf(", editor's own painting %.1f us", timeOf(
                                                               [&]
                                                               {
                                                                   juce::Graphics g(canvas);
                                                                   editor->paint(g);
                                                               }));
            std::printf(", quip note %.1f us", timeOf(
                                                   [&]
                                                   {
                                                       keepQuip();
                                                       juce::Graphics g(canvas);
                                                       editor->paintOverChildren(g);
                                                   }));
            std::printf(", child widgets %.1f us\n", timeOf(
                                                         [&]
                                                         {
                                                             juce::Graphics g(canvas);
                                                             for (auto* child : editor->getChildren())
                                                                 if (child->isVisible())
                                                                 {
                                                                     // Restores the origin after each child; without it
                                                                     // the offsets would add up and later children would
                                                                     // be drawn in the wrong place.
                                                                     juce::Graphics::ScopedSaveState state(g);
                                                                     g.setOrigin(child->getPosition());
                                                                     child->paintEntireComponent(g, false);
                                                                 }
                                                         }));
        }
        std::printf("target: at most %.0f%% of one core at %.1f ticks per second\n", 100.0 * targetShare,
                    framesPerSecond);
        editor.reset();
    }
    return 0;
}
