// Cost of one full repaint of the editor (392 x 600) with JUCE's software renderer, as the
// editor's timer asks for one every 16 ms: prints the thread's CPU time and the wall time per
// repaint, and the share of one core at 62.5 repaints a second, in a few looks of the window.
#include "editor/mirelane_editor.h"
#include "processor/mirelane_processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace
{
constexpr double repaintsPerSecond = 62.5;

// CPU time of this thread: the share of a core is what the repaints take of it, whatever else
// the machine runs meanwhile.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Timing
{
    double cpu, wall; // seconds per repaint
};

// Medians over several runs of the mean time of `count` repaints.
Timing timePerRepaint(MirelaneEditor& editor, int count)
{
    juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                      juce::SoftwareImageType());
    std::vector<double> cpu, wall;
    for (int run = 0; run < 9; ++run)
    {
        const double cpuStart = threadSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
        {
            juce::Graphics g(image);
            editor.paintEntireComponent(g, true);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        cpu.push_back((threadSeconds() - cpuStart) / count);
        wall.push_back(elapsed.count() / count);
        editor.timerCallback(); // the animation moves on between runs, as it does on screen
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {cpu[cpu.size() / 2], wall[wall.size() / 2]};
}

// CPU time per repaint of one part of the editor, drawn alone into the same image.
double partSeconds(MirelaneEditor& editor, const std::function<void(juce::Graphics&)>& paint, int count)
{
    juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                      juce::SoftwareImageType());
    std::vector<double> cpu;
    for (int run = 0; run < 9; ++run)
    {
        const double start = threadSeconds();
        for (int i = 0; i < count; ++i)
        {
            juce::Graphics g(image);
            paint(g);
        }
        cpu.push_back((threadSeconds() - start) / count);
    }
    std::sort(cpu.begin(), cpu.end());
    return cpu[cpu.size() / 2];
}

// Where the time of one repaint goes: the editor's own painting, the widgets, the note.
void reportParts(MirelaneEditor& editor)
{
    const auto child = [&editor](juce::Component& c)
    {
        return [&editor, &c](juce::Graphics& g)
        {
            juce::Graphics::ScopedSaveState state(g);
            g.setOrigin(c.getPosition());
            c.paintEntireComponent(g, true);
        };
    };
    const double own = partSeconds(
        editor, [&editor](juce::Graphics& g) { editor.paint(g); }, 60);
    const double dials = partSeconds(editor, child(editor.finishDial), 60) +
                         partSeconds(editor, child(editor.ironDial), 60) +
                         partSeconds(editor, child(editor.outDial), 60);
    const double keys = partSeconds(editor, child(editor.voicingKey), 60) +
                        partSeconds(editor, child(editor.captureKey), 60) +
                        partSeconds(editor, child(editor.restoredKey), 60) +
                        partSeconds(editor, child(editor.aboutLink), 60);
    const double over = partSeconds(
        editor, [&editor](juce::Graphics& g) { editor.paintOverChildren(g); }, 60);
    std::printf(
        "  of which: editor's own painting %.3f ms, dials %.3f ms, keys and link %.3f ms, note %.3f ms\n",
        own * 1000.0, dials * 1000.0, keys * 1000.0, over * 1000.0);
}

void report(const char* look, Timing t)
{
    std::printf("%-30s %9.3f %9.3f %11.2f%%\n", look, t.cpu * 1000.0, t.wall * 1000.0,
                t.cpu * repaintsPerSecond * 100.0);
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    MirelaneProcessor processor;
    {
        MirelaneEditor editor(processor);

        std::printf("full editor repaint, 392 x 600, software renderer\n");
        std::printf("%-30s %9s %9s %12s\n", "look", "cpu ms", "wall ms", "% of a core");

        report("just opened", timePerRepaint(editor, 60));
        for (int tick = 0; tick < 100; ++tick) // past the intro sweep
            editor.timerCallback();
        report("idle, after the intro", timePerRepaint(editor, 60));
        reportParts(editor);

        editor.voicingKey.setToggleState(true, juce::dontSendNotification);
        editor.fileDragHover = true;
        for (int tick = 0; tick < 30; ++tick)
            editor.timerCallback();
        report("voicing on, files hovering", timePerRepaint(editor, 60));
        editor.fileDragHover = false;

        editor.showAbout();
        editor.timerCallback();
        report("About overlay", timePerRepaint(editor, 60));
    }
    std::printf("target: at most 3%% of one core at 62.5 repaints a second\n");
    return 0;
}
