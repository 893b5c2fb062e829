// Cost of painting the editor's child widgets (the three dials, the keys and the About link) as
// one repaint of the 392 x 600 window paints them, with the software renderer: CPU time per
// frame in the idle look and in a lit one (glowing dials, lit LEDs, a pressed key, hovered link).
// With an argument N it only paints the widgets N times and prints nothing (with a second
// argument "editor": the whole editor), so that instruction counts per frame can be taken with
// callgrind (the difference of two runs).
#include "editor/mirelane_editor.h"
#include "processor/mirelane_processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace
{
constexpr double framesPerSecond = 62.5;

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::vector<juce::Component*> widgetsOf(MirelaneEditor& editor)
{
    return {&editor.finishDial, &editor.ironDial,    &editor.outDial,       &editor.voicingKey,
            &editor.captureKey, &editor.restoredKey, &editor.instrumentKey, &editor.aboutLink};
}

// One frame's worth of the widgets, each at its place in the window as the editor paints it.
void paintWidgets(MirelaneEditor& editor, juce::Image& image)
{
    juce::Graphics g(image);
    for (auto* widget : widgetsOf(editor))
    {
        if (widget->getWidth() <= 0 || widget->getHeight() <= 0)
            continue;
        const juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(widget->getBounds());
        g.setOrigin(widget->getPosition());
        widget->paintEntireComponent(g, true);
    }
}

// Median over several runs of the mean CPU time of `count` frames.
double secondsPerFrame(MirelaneEditor& editor, juce::Image& image, int count)
{
    std::vector<double> runs;
    for (int run = 0; run < 9; ++run)
    {
        const double start = threadSeconds();
        for (int i = 0; i < count; ++i)
            paintWidgets(editor, image);
        runs.push_back((threadSeconds() - start) / count);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void report(const char* look, double seconds)
{
    std::printf("%-30s %9.3f %11.2f%%\n", look, seconds * 1000.0, seconds * framesPerSecond * 100.0);
}

void lightUp(MirelaneEditor& editor)
{
    for (Dial* dial : {&editor.finishDial, &editor.ironDial, &editor.outDial})
    {
        dial->shownValue = 0.62f;
        dial->glow = 1.0f;
    }
    for (KeyButton* key : {&editor.voicingKey, &editor.captureKey, &editor.restoredKey})
        key->ledLevel = 1.0f;
    editor.captureKey.setState(juce::Button::buttonDown);
    editor.aboutLink.setState(juce::Button::buttonOver);
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    MirelaneProcessor processor;
    MirelaneEditor editor(processor);
    editor.stopTimer();
    for (int tick = 0; tick < 100; ++tick) // past the intro sweep
        editor.timerCallback();
    juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                      juce::SoftwareImageType());

    if (argc > 1)
    {
        const int frames = std::max(0, std::atoi(argv[1]));
        const bool wholeEditor = argc > 2 && juce::String(argv[2]) == "editor";
        for (int i = 0; i < frames; ++i)
        {
            if (wholeEditor)
            {
                juce::Graphics g(image);
                editor.paintEntireComponent(g, true);
            }
            else
            {
                paintWidgets(editor, image);
            }
        }
        return 0;
    }

    std::printf("child widgets of one editor repaint, 392 x 600, software renderer\n");
    std::printf("%-30s %9s %12s\n", "look", "cpu ms", "% of a core");
    report("idle, after the intro", secondsPerFrame(editor, image, 200));
    lightUp(editor);
    report("lit, pressed and hovered", secondsPerFrame(editor, image, 200));
    return 0;
}
