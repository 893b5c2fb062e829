/*
 * Builds, lays out and draws a card with a heading, a scrolling notices view and a close button.
 * The constructor styles the children, resized() places them and stores cardBounds, and paint()
 * draws the backdrop and the heading from those bounds. The notices text is loaded by
 * visibilityChanged() on the first showing and kept from then on. Closing is left to the owner:
 * the button only calls onNavigate with 0, so the owner has to set that callback.
 */
#include "editor/about_overlay.h"

#include "editor/fast_shapes.h"
#include "editor/palette.h"
#include "editor/typefaces.h"
#include "editor/wordmark.h"
#include "resources/embedded.h"

juce::String noticesText()
{
    // The byte count is passed along, so the resource needs no terminating zero.
    const auto resource = mirelane::findEmbeddedResource("notices.txt");
    return juce::String::fromUTF8(reinterpret_cast<const char*>(resource.data),
                                  static_cast<int>(resource.size));
}

AboutOverlay::AboutOverlay()
{
    noticesView.setColour(juce::TextEditor::backgroundColourId, Palette::face);
    noticesView.setColour(juce::TextEditor::outlineColourId, Palette::outline);
    noticesView.setColour(juce::TextEditor::focusedOutlineColourId, Palette::accent);
    noticesView.setColour(juce::TextEditor::highlightColourId, Palette::accent.withAlpha(0.25f));
    noticesView.setColour(juce::CaretComponent::caretColourId, Palette::accent);
    noticesView.setColour(juce::TextEditor::textColourId, Palette::ink);
    noticesView.setIndents(12, 0);
    noticesView.setBorder(juce::BorderSize<int>(1));
    noticesView.setMultiLine(true, true);
    // Read-only text can still be selected and scrolled, which is why only the caret is hidden
    // below.
    noticesView.setReadOnly(true);
    noticesView.setScrollbarsShown(true);
    noticesView.setCaretVisible(false);
    noticesView.setFont(monoFont(10.0f));
    // The text goes in when the overlay is first shown (visibilityChanged): laying out the long
    // licence texts takes a good half second, which opening the window should not wait for.
    // The editor repaints everything each tick; the long notices are drawn again only when the
    // view itself changes (scrolling, selection).
    noticesView.setBufferedToImage(true);
    addAndMakeVisible(noticesView);

    closeButton.primary = true;
    closeButton.onClick = [this]
    {
        // Calling an empty std::function throws, so a click before the owner has set the callback
        // does nothing.
        if (onNavigate)
            onNavigate(0);
    };
    addAndMakeVisible(closeButton);
}

AboutOverlay::~AboutOverlay() = default;

void AboutOverlay::visibilityChanged()
{
    // This also runs when the overlay is hidden. A view that already has text counts as loaded, so
    // showing the overlay again skips the slow layout.
    if (!isVisible() || !noticesView.isEmpty())
        return;
    // A TextEditor gives text the colour in force when it is inserted. Ink must therefore be set
    // before setText(); the later change to label does not recolour the notices.
    noticesView.setColour(juce::TextEditor::textColourId, Palette::ink);
    noticesView.setText(noticesText(), false);
    noticesView.setColour(juce::TextEditor::textColourId, Palette::label);
}

void AboutOverlay::resized()
{
    // Each part takes at most what the parts before it have left, so no size goes negative in a
    // small window. At a height of 600 the card takes 176 and the gap 18, leaving d = 406; the
    // notices run from 194 to 540 and the button from 552 to 600.
    const int w = getWidth(), h = getHeight();
    const int cardH = juce::jmin(h, 176);
    cardBounds = juce::Rectangle<int>(0, 0, w, cardH).toFloat(); // exactly over the take display
    const int gap = juce::jmin(h - cardH, 18);
    const int d = h - cardH - gap;
    const int closeH = juce::jmin(d, 48);
    closeButton.setBounds(0, h - closeH, w, closeH);
    // 12 pixels stay free above the Close pill.
    noticesView.setBounds(0, cardH + gap, w, d - closeH - juce::jmin(d - closeH, 12));
}

void AboutOverlay::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    // Opaque backdrop, a little beyond the bounds, so nothing of the editor shows through.
    g.setColour(Palette::card);
    fillRoundedRectangleFast(g, {-2.0f, -2.0f, w + 4.0f, h + 4.0f}, 10.0f);
    g.setColour(Palette::display);
    fillRoundedRectangleFast(g, cardBounds, 14.0f);

    const float x0 = cardBounds.getX() + 14.0f, y0 = cardBounds.getY() + 12.0f;
    const float innerW = juce::jmax(cardBounds.getWidth() - 28.0f, 0.0f);
    // Height still free inside the card. Each row takes at most this much and then subtracts it,
    // so it stays at 0 or above.
    float rest = juce::jmax(cardBounds.getHeight() - 24.0f, 0.0f);
    const float th = juce::jmin(rest, 20.0f);
    rest -= th;

    const juce::Rectangle<float> titleRow(x0, y0, innerW, th);
    static const juce::String about("ABOUT"), version("V1.0.0"), model("RA-1");
    g.setColour(Palette::blue);
    heading.draw(g, monoFont, 11.0f, about, titleRow, juce::Justification::centredLeft);
    g.setColour(Palette::dim);
    versionLabel.draw(g, monoFont, 9.5f, version, titleRow, juce::Justification::centredRight);

    const float g1 = juce::jmin(rest, 8.0f);
    float u = y0 + th + g1;
    rest -= g1;

    g.setColour(Palette::light);
    // The model name is placed from the value returned here, so the wordmark has to be drawn
    // first.
    const float end = drawWordmark(g, x0, u + 26.0f, 27.0f);
    g.setColour(Palette::blue);
    modelName.draw(g, monoFont, 11.0f, model, juce::Rectangle<float>(end + 10.0f, u + 8.0f, 60.0f, 20.0f),
                   juce::Justification::centredLeft);
    const float g2 = juce::jmin(rest, 42.0f);
    u += g2;
    rest -= g2;

    // A full card of 176 leaves 176 - 24 - 20 - 8 - 42 = 82 for this text. The minimum scale of 1
    // keeps the letters from being squeezed to fit.
    g.setFont(monoFont(12.0f));
    g.setColour(Palette::light);
    g.drawFittedText("Version 1.0.0",
                     juce::Rectangle<int>(juce::roundToInt(x0), juce::roundToInt(u), juce::roundToInt(innerW),
                                          juce::roundToInt(rest)),
                     juce::Justification::topLeft, 7, 1.0f);
}
