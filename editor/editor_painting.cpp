/*
 * Draws the whole editor from back to front: card and header, take display, status line, chain
 * row, drop overlay and dial captions. Positions are worked out afresh from the window size and
 * displayBounds, with sizes held at 0 or above where a small window could make them negative. The
 * animation and level members are only read here, so they must be updated before a repaint.
 * paintOverChildren() runs after the child components and puts the note on top of them.
 */
#include "editor/mirelane_editor.h"

#include "editor/fast_shapes.h"
#include "editor/fast_text.h"
#include "editor/palette.h"
#include "editor/typefaces.h"
#include "editor/wordmark.h"
#include "processor/mirelane_processor.h"

#include <algorithm>
#include <cmath>

namespace
{
// Alpha given as 0..1, out-of-range values held at the ends.
juce::Colour withAlpha(juce::Colour colour, float alpha)
{
    return colour.withAlpha(juce::jlimit(0.0f, 1.0f, alpha));
}

// Keys for texts that show no number.
constexpr double noNumber = -1e300;

// levelRing and takeOverview are both indexed from 0 to 83 with this count, so each needs at least
// that many entries.
constexpr int columns = 84;

} // namespace

void MirelaneEditor::paint(juce::Graphics& g)
{
    const auto w = static_cast<float>(getWidth());
    const auto h = static_cast<float>(getHeight());
    const float cw = std::max(w - 16.0f, 0.0f);
    const float ch = std::max(h - 16.0f, 0.0f);

    // Card and header. The whole window is drawn again every tick, so each opaque layer leaves
    // out the inside of the opaque layer drawn over it: the pixels come out the same.
    const juce::Rectangle<float> card{8.0f, 8.0f, cw, ch};
    {
        // The saved state ends with the block and restores the clip region, so the excluded area
        // affects only the layer drawn here.
        const juce::Graphics::ScopedSaveState state(g);
        excludeOpaqueInside(g, card, 24.0f);
        g.fillAll(Palette::background);
        g.setColour(Palette::outline);
        fillRoundedRectangleFast(g, card.translated(0.0f, 2.0f), 24.0f);
    }
    {
        const juce::Graphics::ScopedSaveState state(g);
        excludeOpaqueInside(g, displayBounds, 14.0f);
        g.setColour(Palette::card);
        fillRoundedRectangleFast(g, card, 24.0f);
    }
    g.setColour(Palette::outline);
    cardOutline.draw(g, card, 24.0f, 1.0f);

    const float iw = std::max(cw - 40.0f, 0.0f);
    const float hh = std::min(std::max(ch, 0.0f), 58.0f);
    const float mid = 8.0f + hh / 2.0f;
    g.setColour(Palette::ink);
    drawWordmark(g, 28.0f, mid + 8.0f, 27.0f);
    g.setColour(Palette::accent);
    g.fillRect(29.0f, mid + 17.0f, 30.0f, 3.0f);
    g.setColour(Palette::label);
    static const juce::String model("RA-1 STUDIO");
    paintedTexts.model.draw(g, monoFont, 9.5f, model, {28.0f, 8.0f, std::max(iw - 16.0f, 0.0f), hh},
                            juce::Justification::centredRight);

    const float lx = 28.0f + iw - 8.0f;
    const float ly = mid - 3.5f;
    // The glow shares its centre with the 7 unit lamp: at meterLevel 1 it reaches 4 units further
    // on each side and is 15 wide, at 0 it coincides with the lamp.
    const float glowR = 4.0f * meterLevel;
    const float glowSize = std::max(2.0f * glowR + 7.0f, 0.0f);
    const juce::Rectangle<float> glowArea{lx - glowR, ly - glowR, glowSize, glowSize};
    drawWithin(g, glowArea.getUnion({lx, ly, 7.0f, 7.0f}),
               [&]
               {
                   g.setColour(withAlpha(Palette::accent, 0.2f * meterLevel));
                   g.fillEllipse(glowArea);
                   g.setColour(Palette::accent);
                   g.fillEllipse(lx, ly, 7.0f, 7.0f);
               });

    // Take display.
    const auto d = displayBounds;
    const float ix = d.getX() + 14.0f;
    const float iy = d.getY() + 12.0f;
    const float innerW = std::max(d.getWidth() - 28.0f, 0.0f);
    const float innerH = std::max(d.getHeight() - 24.0f, 0.0f);

    g.setColour(Palette::display);
    fillRoundedRectangleFast(g, d, 14.0f);

    const float lineH = std::min(innerH, 20.0f);
    const bool voicingOn = voicingKey.getToggleState();
    int distanceCm = 0;
    if (voicingOn)
    {
        const auto* distance = processorRef.parameters.getRawParameterValue("distance");
        distanceCm = juce::roundToInt(distance != nullptr ? distance->load() : 0.0f);
    }
    g.setColour(Palette::blue);
    // The key is the same rounded distance that the text shows, so both change together; noNumber
    // stands for BYPASS and cannot equal a real distance.
    paintedTexts.voicing.drawFor(
        g, monoFont, 11.0f, voicingOn ? double(distanceCm) : noNumber,
        [&] { return voicingOn ? "RU-87  " + juce::String(distanceCm) + "CM" : juce::String("BYPASS"); },
        {ix, iy, innerW, lineH}, juce::Justification::centredLeft);

    g.setColour(Palette::light);
    // Levels under -89 dB share one key and one text, so the readout stays still during silence.
    const bool silent = meterDb < -89.0f;
    paintedTexts.readout.drawFor(
        g, monoFont, 19.0f, silent ? noNumber : double(meterDb),
        [&] { return silent ? juce::String("-inf dB") : juce::String(meterDb, 1) + " dB"; },
        {d.getX() + 14.0f, d.getY() + 10.0f, innerW, std::min(std::max(d.getHeight() - 20.0f, 0.0f), 22.0f)},
        juce::Justification::centredRight);

    // LED matrix: one column per ring entry, oldest on the left, mirrored about the centre line.
    const float top = iy + lineH;
    const float mh = std::min(innerH - lineH, 78.0f);
    const float cy = top + mh / 2.0f;
    const float colW = innerW / static_cast<float>(columns);
    // Whole segments that fit in one half at 4.5 units each: a height of 78 gives 39 / 4.5 = 8.67,
    // cut to 8.
    const auto maxSegs = static_cast<float>(static_cast<int>((mh / 2.0f) / 4.5f));
    // The floors prevent a division by zero and keep very quiet material from being stretched to
    // full height.
    const float livePeak = std::max(levelRingPeak, 0.05f);
    const float takePeak = std::max(overviewPeak, 1e-4f);
    for (int i = 0; i < columns; ++i)
    {
        // The entry at levelRingWrite is drawn first, as the oldest, and the one just before it
        // last. The power of 0.6 lifts low levels: 0.1 becomes about 0.25.
        const float live =
            std::pow(juce::jlimit(0.0f, 1.0f, levelRing[(levelRingWrite + i) % columns] / livePeak), 0.6f);
        const float x01 = static_cast<float>(i) / static_cast<float>(columns);
        const float s1 = std::sin(animationPhase - 9.0f * x01);
        const float s2 = std::sin(0.6f * animationPhase + 23.0f * x01);
        // The idle wave stays between -0.01 and 0.21 before the two weights, and fades out as the
        // take view fades in.
        const float ripple = (0.04f * s2 + 0.07f * s1 + 0.1f) * (1.0f - takeViewFade) * silence;
        // A peak of 1 at x01 = 1.15 * introSweep that falls to 0 within a ninth of the width. The
        // factor 1.15 carries it beyond the right edge, so the last column is dark again before
        // introSweep reaches 1 and the sweep is switched off.
        const float sweep =
            introSweep < 1.0f ? std::max(1.0f - 9.0f * std::abs(x01 - 1.15f * introSweep), 0.0f) : 0.0f;
        const float takeLevel = std::pow(juce::jlimit(0.0f, 1.0f, takeOverview[i] / takePeak), 0.6f);
        // A negative playPosition means that no column counts as played.
        const bool played = playPosition >= 0.0f && playPosition >= x01;
        const float level = takeViewFade * takeLevel + (1.0f - takeViewFade) * live;
        // The strongest source sets the height, so the sweep and the ripple do not add to the
        // level.
        const float m = std::max({sweep, ripple, level});
        // At least one segment is kept, which leaves a visible centre line when the level is 0.
        const int segments = std::max(1, juce::roundToInt(maxSegs * m));

        juce::Colour colour;
        // The order sets the priority: the intro sweep first, then the take view once it is more
        // than half faded in, then a live level, and last the idle shimmer.
        if (sweep > 0.05f)
            colour = withAlpha(Palette::light, 0.4f + 0.6f * sweep);
        else if (takeViewFade > 0.5f)
            colour = played                 ? withAlpha(Palette::blue, 0.65f + 0.35f * x01)
                     : playPosition >= 0.0f ? withAlpha(Palette::light, 0.35f)
                                            : withAlpha(Palette::light, 0.6f);
        else if (level > 0.02f)
            colour = withAlpha(lastState == 1 ? Palette::red : Palette::blue, 0.55f + 0.45f * x01);
        else
            colour = withAlpha(Palette::dim, 0.35f + 0.5f * silence * (0.5f + 0.5f * s1));

        g.setColour(colour);
        // An inset of 0.75 on both sides leaves 1.5 units between neighbouring columns.
        const float x = ix + static_cast<float>(i) * colW + 0.75f;
        for (int k = 0; k < segments; ++k)
        {
            // Segments are 3 high with gaps of 1.5. The first upper one ends at cy and the first
            // lower one starts at cy + 1.5, so the gap across the centre matches the others.
            const float offset = 4.5f * static_cast<float>(k);
            g.fillRect(x, cy - offset - 3.0f, colW - 1.5f, 3.0f);
            g.fillRect(x, cy + offset + 1.5f, colW - 1.5f, 3.0f);
        }
    }

    // Status line under the matrix.
    const float band = std::min(innerH - lineH - mh, 22.0f);
    const juce::Rectangle<float> status{ix, top + mh + 5.0f, innerW, std::max(band - 5.0f, 0.0f)};
    g.setColour(lastState == 1 || lastState == 4 ? Palette::red
                                                 : withAlpha(Palette::light, 0.55f + 0.45f * stateFlash));
    paintedTexts.status.draw(g, monoFont, 9.5f, statusText, status, juce::Justification::centredLeft);

    // Restore progress blocks at the right end of the status line.
    if (lastState == 2)
    {
        const float bw = std::min(innerW, 120.0f);
        // The 24 blocks at 5 units each fill 120. In a narrower display they stay centred on it
        // and overhang equally: a width of 100 starts them 10 units left of ix.
        const float x0 = ix + innerW - bw + (bw - 120.0f) / 2.0f;
        const float by = status.getY() + (status.getHeight() - 7.0f) / 2.0f;
        for (int j = 0; j < 24; ++j)
        {
            // Block j lights once progress exceeds j / 24, so 0.5 lights the first 12 and 0 lights
            // none.
            const float t = static_cast<float>(j) / 24.0f;
            const float pulse = 0.5f + 0.5f * std::sin(2.2f * animationPhase - 14.0f * t);
            g.setColour(shownProgress > t ? withAlpha(Palette::blue, 0.7f + 0.3f * pulse)
                                          : Palette::unlit.brighter(0.25f * pulse));
            g.fillRect(x0 + 5.0f * static_cast<float>(j) + 0.75f, by, 3.5f, 7.0f);
        }
    }

    // Chain row.
    const float rowH = std::min(innerH, 24.0f);
    const float rowY = iy + innerH - rowH;
    // Five pills share the width left by four gaps of 6.
    const float pw = (innerW - 24.0f) / 5.0f;
    // Read once, so that RESTORE and FINISH agree within a frame even if the value changes during
    // painting.
    const bool audible = processorRef.takeAudible.load();
    // During the intro the thresholds 0.3, 0.6 and 0.9 let RU-87, IRON and OUT light up one after
    // another. A dial at 0.002 or less counts as off.
    const bool lit[5] = {
        audible,
        voicingOn && introSweep > 0.3f,
        audible && processorRef.rendersReady.load() && finishDial.getValue() > 0.002,
        ironDial.getValue() > 0.002 && introSweep > 0.6f,
        introSweep > 0.9f,
    };
    static const juce::String labels[5] = {"RESTORE", "RU-87", "FINISH", "IRON", "OUT"};
    for (int i = 0; i < 5; ++i)
    {
        const juce::Rectangle<float> pill{ix + static_cast<float>(i) * (pw + 6.0f), rowY, pw, rowH};
        // Each branch ends by setting the colour for the label drawn after it, so the order of the
        // calls inside matters.
        if (lit[i])
        {
            g.setColour(Palette::light);
            fillRoundedRectangleFast(g, pill, 4.0f);
            g.setColour(Palette::display);
        }
        else
        {
            g.setColour(Palette::unlit);
            pillOutlines[i].draw(g, pill, 4.0f, 1.0f);
            g.setColour(Palette::dim);
        }
        paintedTexts.pills[i].draw(g, monoFont, 9.0f, labels[i], pill, juce::Justification::centred);
    }

    // Drop overlay.
    const float a = dropOverlayAlpha;
    if (a > 0.01f)
    {
        g.setColour(withAlpha(Palette::display, 0.82f * a));
        fillRoundedRectangleFast(g, d, 14.0f);
        // The frame's inset swings between 1 and 5 units; the cap at half the display's size below
        // keeps the reduced rectangle from turning inside out.
        const float k = 3.0f + 2.0f * std::sin(2.0f * animationPhase);
        g.setColour(withAlpha(Palette::blue, a));
        drawRoundedRectangleFast(
            g, d.reduced(std::min(k, d.getWidth() / 2.0f), std::min(k, d.getHeight() / 2.0f)), 12.0f, 2.0f);
        g.setColour(withAlpha(Palette::light, a));
        static const juce::String message("DROP IT. I'LL TAKE IT FROM HERE");
        paintedTexts.drop.draw(g, monoFont, 13.0f, message, d, juce::Justification::centred);
    }

    // Dial captions.
    g.setColour(Palette::label);
    // Places a caption of height 14 under a dial, starting 2 units above its bottom edge.
    const auto caption = [&](TextLine& line, const Dial& dial, double key, const auto& makeText)
    {
        const auto b = dial.getBounds();
        line.drawFor(g, monoFont, 9.5f, key, makeText,
                     {static_cast<float>(b.getX()), static_cast<float>(b.getBottom() - 2),
                      static_cast<float>(b.getWidth()), 14.0f},
                     juce::Justification::centred);
    };
    // The rounded percentage serves as both key and text, so dial movements too small to show
    // leave the caption alone: 0.426 and 0.428 both give 43.
    const int finishPercent = juce::roundToInt(100.0 * finishDial.getValue());
    const int ironPercent = juce::roundToInt(100.0 * ironDial.getValue());
    const double outValue = outDial.getValue();
    caption(paintedTexts.captions[0], finishDial, finishPercent,
            [&] { return "FINISH  " + juce::String(finishPercent); });
    caption(paintedTexts.captions[1], ironDial, ironPercent, [&] { return "IRON  " + juce::String(ironPercent); });
    caption(paintedTexts.captions[2], outDial, outValue, [&] { return "OUT  " + juce::String(outValue, 1) + " dB"; });
}

void MirelaneEditor::paintOverChildren(juce::Graphics& g)
{
    // The note is drawn above all children, so without this check it would cover the About card.
    if (aboutOverlay.isVisible())
        return;
    quipNote.draw(g, {displayBounds.getRight() - 18.0f, displayBounds.getY() + 30.0f});
}
