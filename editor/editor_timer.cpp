/*
 * Advances what the editor shows by one step per timer tick, then asks for a repaint. New level
 * peaks come first, because the held level they feed drives the meter, the dial glows and the
 * loudness quip. The take state is read after that and compared with the last tick's; a change
 * sets off the flash, a new message and sometimes a quip. The later steps use that same reading
 * for progress, play position, status text and key lights. Many values ease a fixed fraction
 * toward a target per tick, so the motion's speed follows the timer's rate.
 */
#include "editor/mirelane_editor.h"

#include "processor/mirelane_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace
{
const char* const capturedQuips[] = {"oh yeah!!",       "that's the one",
                                     "again.\nlouder.", "nailed it\n(probably)",
                                     "do that\nagain",  "ok rockstar"};
const char* const readyQuips[] = {"$3k mic.\nyour phone.", "booth\nnot included",
                                  "no cloud.\ncouldn't afford one"};

// messageCycle helps pick from this array and the two below with an index of 0 to 2, so each needs
// at least three entries.
const char* const idlePrompts[] = {"PRESS CAPTURE, THEN PLAY THE TRACK", "OR DROP A VOICE MEMO ON ME",
                                   "FEED ME A VOCAL"};
const char* const restoringMessages[] = {"REBUILDING THE TAKE", "POLISHING THE SILVERWARE",
                                         "TEACHING A PHONE SOME MANNERS"};
const char* const readyMessages[] = {"THAT'LL DO NICELY", "FRESH OUT THE BOOTH", "SOUNDS EXPENSIVE"};

// A uniform double in [0, 1) from two 32-bit draws, the first giving the low bits.
double drawUnit(std::mt19937& rng)
{
    // Two statements fix the order of the draws; inside one expression either call could run
    // first.
    const auto first = static_cast<std::uint64_t>(rng());
    const auto second = static_cast<std::uint64_t>(rng());
    // The second draw's 32 bits above the first's top 21 make 53, as many as a double holds
    // exactly, so the largest result is 1 - 2^-53 and not 1.
    return static_cast<double>((second << 21) | (first >> 11)) * 0x1p-53;
}

// Covers the fraction k of the remaining gap: from 0 toward 1 with k = 0.25 it gives 0.25, then
// 0.4375. A k between 0 and 1 does not overshoot.
template <typename T> void smooth(T& value, T target, T k)
{
    value += (target - value) * k;
}

// Rounds down, so 83.9 gives 01:23. The clamp turns negative input into 00:00 and stops at 99:59.
juce::String clock(double seconds)
{
    const int s = static_cast<int>(juce::jlimit(0.0, 5999.0, seconds));
    return juce::String::formatted("%02d:%02d", s / 60, s % 60);
}
} // namespace

void MirelaneEditor::timerCallback()
{
    // 1. Intro and phase.
    introSweep = std::min(1.0f, introSweep + 0.0125f);
    animationPhase += 0.07f;

    // 2. Level peaks and meter.
    float peaks[64];
    const int n = processorRef.popLevelPeaks(peaks);
    float batchMax = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        levelRing[levelRingWrite] = peaks[i];
        // Wraps from 83 to 0, so a new peak replaces the oldest one; levelRing must hold at least
        // 84.
        levelRingWrite = (levelRingWrite + 1) % 84;
        batchMax = std::max(batchMax, peaks[i]);
    }
    float ringMax = 0.0f;
    for (const float level : levelRing)
        ringMax = std::max(ringMax, level);
    smooth(levelRingPeak, ringMax, 0.08f);

    // Without a louder peak the hold loses 8% a tick: from 1 it needs 70 ticks to fall below the
    // 0.003 that step 2 takes as silence.
    meterHold *= 0.92f;
    if (n >= 1)
        meterHold = std::max(meterHold, batchMax);
    // The threshold keeps zero out of log10; a hold of 0.5 reads about -6.
    meterDb = meterHold > 1e-5f ? std::max(-100.0f, 20.0f * std::log10(meterHold)) : -90.0f;
    smooth(meterLevel, juce::jlimit(0.0f, 1.0f, 3.0f * meterHold), 0.2f);
    smooth(silence, meterHold < 0.003f ? 1.0f : 0.0f, 0.06f);

    // 3. Dials.
    const bool audible = processorRef.takeAudible.load();
    const auto followDial = [this](Dial& dial, float glowTarget)
    {
        const auto proportion = static_cast<float>(dial.valueToProportionOfLength(dial.getValue()));
        smooth(dial.shownValue, proportion, 0.22f);
        smooth(dial.glow, dial.isMouseOverOrDragging() ? 1.0f : glowTarget, 0.18f);
    };
    // This glow needs an audible take, while the iron dial's follows the level alone. A hold of
    // 0.5 with the dial at 0.6 gives a target of 0.6; hovering or dragging overrides it with 1.
    followDial(finishDial,
               audible
                   ? juce::jlimit(0.0f, 1.0f, 2.0f * meterHold * static_cast<float>(finishDial.getValue()))
                   : 0.0f);
    followDial(ironDial,
               juce::jlimit(0.0f, 1.0f, 2.0f * meterHold * static_cast<float>(ironDial.getValue())));
    followDial(outDial, 0.0f);

    // 4. Key LEDs that follow their toggle.
    for (KeyButton* key : {&voicingKey, &instrumentKey})
        smooth(key->ledLevel, key->getToggleState() ? 1.0f : 0.0f, 0.25f);

    // 5. About overlay.
    if (overlayMode != overlayShownMode)
    {
        overlayShownMode = overlayMode;
        aboutOverlay.setVisible(overlayMode == 4);
    }

    // 6. Take state and quips.
    const int prev = lastState;
    lastState = processorRef.takeState.load();
    const auto* captureRaw = processorRef.parameters.getRawParameterValue("capture");
    const bool armed =
        captureRaw != nullptr && captureRaw->load() > 0.5f && !processorRef.captureSpent.load();

    if (lastState != prev)
    {
        stateFlash = 1.0f;
        messageCycle = (messageCycle + 1) % 3;

        if (prev == TakeState::capturing && lastState == TakeState::captured)
        {
            if (drawUnit(quipNote.rng) < 0.55)
                quipNote.show(quipNote.pickQuip(capturedQuips), quipColour, true, false);
        }
        else if (prev == TakeState::captured && lastState == TakeState::ready)
        {
            if (drawUnit(quipNote.rng) < 0.4)
                quipNote.show(quipNote.pickQuip(readyQuips), quipColour, true, false);
        }
        if (lastState == TakeState::failed)
        {
            // The result is dropped, but the call still advances the generator by two draws;
            // removing it would shift what later draws return.
            drawUnit(quipNote.rng);
            quipNote.show("well.\nthat's punk.", quipAlertColour, false, true);
        }
        // Must come before the loudness test below, so that a new capture can show its warning in
        // its very first tick.
        if (lastState == TakeState::capturing)
            easyTigerShown = false;
    }

    // A peak of 1 passes this bar only in the tick that pops it, since the next decay leaves 0.92.
    if (lastState == TakeState::capturing && meterHold > 0.97f && !easyTigerShown)
    {
        easyTigerShown = true;
        drawUnit(quipNote.rng);
        quipNote.show("easy,\ntiger", quipAlertColour, true, true);
    }

    // While the about overlay is open the flag stays unset, so the quip waits until it closes.
    if (!introQuipShown && introSweep >= 1.0f && !aboutOverlay.isVisible())
    {
        introQuipShown = true;
        drawUnit(quipNote.rng);
        quipNote.show("it's literally\njust a phone", quipColour, true, true);
    }

    // 7. Flash and progress.
    stateFlash *= 0.94f;
    // Outside the captured state the target is 0, so the shown progress sinks back instead of
    // jumping.
    smooth(shownProgress, lastState == TakeState::captured ? processorRef.restoreProgress.load() : 0.0f,
           0.12f);

    // 8. Take overview and play position.
    const Take* take = processorRef.currentTake.load();
    // The pointer is stored even when the overview fails, so a failure is not retried on each tick
    // but only once the take changes.
    if (lastState == TakeState::ready && take != overviewTake)
    {
        overviewTake = take;
        overviewValid = processorRef.computeTakeOverview(takeOverview, 84);
        overviewPeak = 0.0f;
        for (const float peak : takeOverview)
            overviewPeak = std::max(overviewPeak, peak);
    }
    smooth(takeViewFade, lastState == TakeState::ready && overviewValid ? 1.0f : 0.0f, 0.12f);

    // -1 stands for no play position; otherwise it is the fraction of the take already passed.
    playPosition = -1.0f;
    if (lastState == TakeState::ready && take != nullptr && !take->restored.empty() && audible)
    {
        const auto len = static_cast<juce::int64>(take->restored.size());
        juce::int64 rel = processorRef.blockPosition.load() - take->timelineStart;
        // Treats the take as a loop. % keeps the sign of its left side, hence the added len: with
        // len 10, -3 becomes 7 and 23 becomes 3. The empty test above rules out a len of 0.
        if (rel < 0 || rel >= len)
            rel = ((rel % len) + len) % len;
        playPosition = static_cast<float>(static_cast<double>(rel) / static_cast<double>(len));
    }

    // 9. Drop overlay.
    smooth(dropOverlayAlpha, fileDragHover ? 1.0f : 0.0f, 0.25f);

    // 10. Status line.
    const int slot = static_cast<int>(animationPhase * 0.0625f);
    switch (lastState)
    {
    case TakeState::capturing:
        statusText = "CAPTURING  " +
                     clock(static_cast<double>(processorRef.captureWriteIndex.load()) /
                           processorRef.currentSampleRate) +
                     "  /  03:00";
        break;
    case TakeState::captured:
        statusText = restoringMessages[messageCycle];
        break;
    case TakeState::ready:
        if (slot % 2 != 0)
        {
            statusText = "DRAG THE DISPLAY ONTO A TRACK TO KEEP IT";
        }
        else
        {
            // A take without a usable rate (an old saved state) shows 00:00.
            double seconds = 0.0;
            if (take != nullptr && take->sampleRate > 0.0)
                seconds = static_cast<double>(take->restored.size()) / take->sampleRate;
            statusText = juce::String(readyMessages[messageCycle]) + "  /  TAKE " + clock(seconds) +
                         (audible ? "  /  LIVE" : "");
        }
        break;
    case TakeState::failed:
        statusText = "NO LUCK: " + processorRef.failureMessage;
        break;
    default:
        statusText = armed ? "ARMED. PRESS PLAY IN YOUR DAW" : idlePrompts[(messageCycle + slot) % 3];
        break;
    }

    // 11. Keys.
    captureKey.setButtonText(lastState == TakeState::capturing ? "stop" : "capture");
    // Armed, the light swings between 0 and 1 about every 30 ticks; capturing holds it at 1.
    const float captureLed = lastState == TakeState::capturing ? 1.0f
                             : armed                           ? 0.5f * std::sin(3.0f * animationPhase) + 0.5f
                                                               : 0.0f;
    smooth(captureKey.ledLevel, captureLed, 0.35f);
    // Switched on without a ready take, the key stays dim at 0.35.
    const float restoredLed = !restoredKey.getToggleState()   ? 0.0f
                              : lastState == TakeState::ready ? 1.0f
                                                              : 0.35f;
    smooth(restoredKey.ledLevel, restoredLed, 0.25f);

    // 12.
    repaint();
}
