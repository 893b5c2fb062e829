// Cost of one full repaint of the editor (392 x 600) with JUCE's software renderer, as the
// editor's timer asks for one every 16 ms: prints the thread's CPU time and the wall time per
// repaint, and the share of one core at 62.5 repaints a second, in a few looks of the window.
#include "editor/mirelane_editor.h"
#include "processor/mirelane_processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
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

// Repaints without timing, for an instruction count under callgrind
// (--collect-atstart=no --toggle-collect='*paintFrames*').
__attribute__((noinline)) void paintFrames(MirelaneEditor& editor, int count)
{
    juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                      juce::SoftwareImageType());
    for (int i = 0; i < count; ++i)
    {
        juce::Graphics g(image);
        editor.paintEntireComponent(g, true);
    }
}

// Writes one repaint of the editor as it stands, so two builds can be compared pixel by pixel.
void dumpLook(MirelaneEditor& editor, const juce::File& folder, const juce::String& name)
{
    juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                      juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        editor.paintEntireComponent(g, true);
    }
    const auto file = folder.getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (!out.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, out))
        std::printf("could not write %s\n", file.getFullPathName().toRawUTF8());
}

// A quip that has been up for `age` seconds, at a fixed tilt, so repaints are repeatable.
void holdQuip(MirelaneEditor& editor, const char* text, bool arrow, double age, double dismissedAge = -1.0)
{
    editor.quipNote.show(text, juce::Colour(0xffecebe6u), arrow, true);
    auto& quip = *editor.quipNote.current;
    quip.tiltDegrees = -5.3f;
    quip.shownAt = juce::Time::getMillisecondCounterHiRes() * 0.001 - age;
    if (dismissedAge >= 0.0)
    {
        quip.dismissed = true;
        quip.dismissedAt = juce::Time::getMillisecondCounterHiRes() * 0.001 - dismissedAge;
    }
}

// The looks written by --dump: every part of the painting in its different forms.
void dumpLooks(MirelaneProcessor& processor, MirelaneEditor& editor, const juce::File& folder)
{
    folder.createDirectory();
    const auto noQuip = [&editor] { editor.quipNote.current.reset(); };
    noQuip();
    dumpLook(editor, folder, "opened");
    for (const int ticks : {8, 20, 40})
    {
        for (int t = 0; t < ticks; ++t)
            editor.timerCallback();
        noQuip();
        dumpLook(editor, folder, "intro_" + juce::String(ticks));
    }
    for (int tick = 0; tick < 100; ++tick)
        editor.timerCallback();
    noQuip();
    dumpLook(editor, folder, "idle");
    for (const float phase : {1.3f, 40.0f, 777.7f})
    {
        editor.animationPhase = phase;
        dumpLook(editor, folder, "idle_phase_" + juce::String(phase));
    }

    editor.voicingKey.setToggleState(true, juce::dontSendNotification);
    editor.dropOverlayAlpha = 0.7f;
    dumpLook(editor, folder, "voicing_hover");
    editor.dropOverlayAlpha = 0.0f;

    // Capturing with a moving level, then failed, then restoring.
    for (int i = 0; i < 84; ++i)
        editor.levelRing[i] = 0.5f * std::abs(std::sin(0.3f * float(i)));
    editor.levelRingPeak = 0.5f;
    editor.silence = 0.2f;
    editor.meterDb = -12.34f;
    editor.meterLevel = 0.6f;
    editor.lastState = 1;
    editor.statusText = "CAPTURING  0:03";
    dumpLook(editor, folder, "capturing");
    editor.meterDb = -0.04f;
    editor.lastState = 4;
    editor.statusText = "NO LUCK: something";
    dumpLook(editor, folder, "failed");
    editor.lastState = 2;
    editor.statusText = "RESTORING";
    editor.stateFlash = 0.4f;
    for (const float progress : {0.0f, 0.37f, 1.0f})
    {
        editor.shownProgress = progress;
        dumpLook(editor, folder, "restoring_" + juce::String(progress));
    }

    // A ready take, partly played, every pill lit.
    processor.takeAudible.store(true);
    processor.rendersReady.store(true);
    editor.finishDial.setValue(0.7, juce::dontSendNotification);
    editor.ironDial.setValue(0.4, juce::dontSendNotification);
    editor.lastState = 3;
    editor.takeViewFade = 1.0f;
    editor.overviewPeak = 0.9f;
    for (int i = 0; i < 84; ++i)
        editor.takeOverview[i] = 0.9f * std::abs(std::sin(0.11f * float(i)));
    editor.statusText = "READY  /  TAKE 0:12";
    editor.meterDb = -95.0f;
    for (const float position : {-1.0f, 0.0f, 0.5f})
    {
        editor.playPosition = position;
        dumpLook(editor, folder, "ready_" + juce::String(position));
    }

    // The note through its life, with and without its arrow.
    const char* text = "no cloud.\ncouldn't afford one";
    const std::pair<double, const char*> ages[] = {{0.0, "0"},   {0.3, "0_3"}, {1.25, "1_25"}, {1.3, "1_3"},
                                                   {1.5, "1_5"}, {1.6, "1_6"}, {4.8, "4_8"},   {5.0, "5_0"}};
    for (const auto& [age, name] : ages)
        for (const bool arrow : {false, true})
        {
            holdQuip(editor, text, arrow, age);
            dumpLook(editor, folder, juce::String("quip_") + name + (arrow ? "_arrow" : ""));
        }
    holdQuip(editor, "easy, tiger", true, 2.0, 0.3);
    dumpLook(editor, folder, "quip_dismissed");
    noQuip();

    editor.showAbout();
    editor.timerCallback();
    noQuip();
    dumpLook(editor, folder, "about");
}

void report(const char* look, Timing t)
{
    std::printf("%-30s %9.3f %9.3f %11.2f%%\n", look, t.cpu * 1000.0, t.wall * 1000.0,
                t.cpu * repaintsPerSecond * 100.0);
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    MirelaneProcessor processor;
    {
        MirelaneEditor editor(processor);

        // --dump FOLDER: writes a repaint of each look as PNG, for a pixel comparison of builds.
        if (argc == 3 && juce::String(argv[1]) == "--dump")
        {
            dumpLooks(processor, editor, juce::File::getCurrentWorkingDirectory().getChildFile(argv[2]));
            return 0;
        }

        // --frames N: only N repaints of the idle look, untimed (for callgrind).
        if (argc == 3 && juce::String(argv[1]) == "--frames")
        {
            juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                              juce::SoftwareImageType());
            for (int tick = 0; tick < 100; ++tick)
                editor.timerCallback();
            for (int i = 0; i < 3; ++i) // first layouts and glyph caches
            {
                juce::Graphics g(image);
                editor.paintEntireComponent(g, true);
            }
            paintFrames(editor, juce::String(argv[2]).getIntValue());
            return 0;
        }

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
