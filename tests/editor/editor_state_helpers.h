#pragma once

// Drives a headless editor over a processor whose worker is stopped, so the take state, the
// level peaks and the take are exactly what a test puts there.

#include "editor/mirelane_editor.h"
#include "processor/mirelane_processor.h"
#include "tests/processor/take_io_test_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

struct EditorRig
{
    EditorRig()
    {
        privateHome();
        processor = makeQuietProcessor();
        editor = std::make_unique<MirelaneEditor>(*processor);
        // Ticks come from the test, never from the message loop.
        editor->stopTimer();
        editor->setVisible(true);
    }
    ~EditorRig()
    {
        editor.reset();
        processor.reset();
    }

    void tick(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            editor->timerCallback();
    }

    // Hands peaks to the editor the way the audio thread does, through the processor's FIFO.
    void pushPeaks(std::initializer_list<float> peaks)
    {
        for (const float peak : peaks)
        {
            const auto scope = processor->peakFifo.write(1);
            ASSERT_EQ(scope.blockSize1, 1);
            processor->peakBuffer[scope.startIndex1] = peak;
        }
    }

    // Runs the intro to its end and takes away the intro quip, so drawing is steady.
    void finishIntro()
    {
        while (editor->introSweep < 1.0f)
            tick();
        editor->quipNote.current.reset();
    }

    const Take* publishTake(double seconds, double sampleRate = 48000.0, bool withRenders = true,
                            juce::int64 timelineStart = 0)
    {
        auto take = std::make_unique<Take>();
        const auto length = static_cast<size_t>(seconds * sampleRate);
        take->restored.resize(length);
        for (size_t i = 0; i < length; ++i)
        {
            // A swelling tone, so the column peaks differ.
            const double t = static_cast<double>(i) / sampleRate;
            take->restored[i] =
                static_cast<float>(0.8 * (t / seconds) * std::sin(2.0 * 3.141592653589793 * 220.0 * t));
        }
        if (withRenders)
        {
            take->voiced = take->restored;
            take->finished = take->restored;
            take->voicedFinished = take->restored;
        }
        take->sampleRate = sampleRate;
        take->timelineStart = timelineStart;
        return publishReadyTake(*processor, std::move(take));
    }

    std::unique_ptr<MirelaneProcessor> processor;
    std::unique_ptr<MirelaneEditor> editor;
};
