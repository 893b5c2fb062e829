// Cost of one full repaint of the editor (392 x 600) with JUCE's software renderer, as the
// editor's timer asks for one every 16 ms: prints milliseconds per repaint and the share of one
// core at 62.5 repaints a second, in a few looks of the window.
#include "editor/mirelane_editor.h"
#include "processor/mirelane_processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{
constexpr double repaintsPerSecond = 62.5;

// Median over several runs of the mean time of `count` repaints, in seconds.
double secondsPerRepaint(MirelaneEditor& editor, int count)
{
    juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                      juce::SoftwareImageType());
    std::vector<double> runs;
    for (int run = 0; run < 7; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
        {
            juce::Graphics g(image);
            editor.paintEntireComponent(g, true);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        runs.push_back(elapsed.count() / count);
        editor.timerCallback(); // the animation moves on between runs, as it does on screen
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void report(const char* look, double seconds)
{
    std::printf("%-34s %10.3f %11.2f%%\n", look, seconds * 1000.0, seconds * repaintsPerSecond * 100.0);
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    MirelaneProcessor processor;
    {
        MirelaneEditor editor(processor);

        std::printf("full editor repaint, 392 x 600, software renderer\n");
        std::printf("%-34s %10s %12s\n", "look", "ms/repaint", "% of a core");

        report("just opened", secondsPerRepaint(editor, 60));
        for (int tick = 0; tick < 100; ++tick) // past the intro sweep
            editor.timerCallback();
        report("idle, after the intro", secondsPerRepaint(editor, 60));

        editor.voicingKey.setToggleState(true, juce::dontSendNotification);
        editor.fileDragHover = true;
        for (int tick = 0; tick < 30; ++tick)
            editor.timerCallback();
        report("voicing on, files hovering", secondsPerRepaint(editor, 60));
        editor.fileDragHover = false;

        editor.showAbout();
        editor.timerCallback();
        report("About overlay", secondsPerRepaint(editor, 60));
    }
    std::printf("target: at most 3%% of one core at 62.5 repaints a second\n");
    return 0;
}
