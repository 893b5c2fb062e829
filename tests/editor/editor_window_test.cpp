// The editor window: its size, the layout of every child at 392 x 600, the capture key, the
// About link and overlay, and the notices.
#include "editor_test_helpers.h"

#include "editor/about_overlay.h"
#include "editor/typefaces.h"

#include <cstdint>
#include <random>
#include <string>

namespace
{
// One row of the layout table. The accessor is a plain function pointer, which a lambda without
// captures converts to, so a row names a member without holding an editor.
struct ExpectedBounds
{
    const char* name;
    juce::Component* (*component)(MirelaneEditor&);
    juce::Rectangle<int> bounds;
};

TEST(EditorWindow, IsAFixedCardOf392By600)
{
    EditorFixture f;
    EXPECT_EQ(f.editor->getWidth(), 392);
    EXPECT_EQ(f.editor->getHeight(), 600);
    EXPECT_FALSE(f.editor->isResizable());
    EXPECT_TRUE(f.editor->isTimerRunning());
    EXPECT_EQ(f.editor->getTimerInterval(), 16);
}

// The seed itself cannot be read back, so the clock is read before and after construction and each
// millisecond between is tried as a seed. This also requires that building the editor draws
// nothing from the generator.
TEST(EditorWindow, SeedsTheQuipGeneratorFromTheClock)
{
    MirelaneProcessor processor;
    const auto before = juce::Time::currentTimeMillis();
    auto editor = std::make_unique<MirelaneEditor>(processor);
    const auto after = juce::Time::currentTimeMillis();
    // Bounds the search below: each candidate seeds a whole generator, so a wide span would make
    // the test very slow.
    ASSERT_LT(after - before, 60000);

    // The generator matches one seeded with the low 32 bits of the clock read while it was built.
    auto drawn = editor->quipNote.rng;
    // Two outputs are compared because a wrong seed could match a single 32-bit value by chance.
    const auto first = drawn(), second = drawn();
    bool found = false;
    for (auto t = before; t <= after && !found; ++t)
    {
        std::mt19937 candidate(static_cast<std::uint32_t>(static_cast<std::uint64_t>(t) & 0xffffffffu));
        found = candidate() == first && candidate() == second;
    }
    EXPECT_TRUE(found) << "no seed between " << before << " and " << after;
    editor.reset();
}

// The numbers hang together. The keys are 108 wide with gaps of 8, from 26 to 366, the right edge
// of the content area. The hidden instrument key starts at that edge with no width left. The
// overlay ends at 66 + 484 = 550, the lower edge of the keys, so the link at 558 stays clear of
// it.
TEST(EditorWindow, LaysOutEveryChildAt392By600)
{
    EditorFixture f;
    auto& e = *f.editor;
    const ExpectedBounds table[] = {
        {"finishDial",
         [](MirelaneEditor& m) -> juce::Component* { return &m.finishDial; },
         {43, 270, 176, 176}},
        {"ironDial", [](MirelaneEditor& m) -> juce::Component* { return &m.ironDial; }, {261, 263, 80, 80}},
        {"outDial", [](MirelaneEditor& m) -> juce::Component* { return &m.outDial; }, {261, 360, 80, 80}},
        {"voicingKey",
         [](MirelaneEditor& m) -> juce::Component* { return &m.voicingKey; },
         {26, 480, 108, 70}},
        {"captureKey",
         [](MirelaneEditor& m) -> juce::Component* { return &m.captureKey; },
         {142, 480, 108, 70}},
        {"restoredKey",
         [](MirelaneEditor& m) -> juce::Component* { return &m.restoredKey; },
         {258, 480, 108, 70}},
        {"instrumentKey",
         [](MirelaneEditor& m) -> juce::Component* { return &m.instrumentKey; },
         {366, 480, 0, 70}},
        {"aboutOverlay",
         [](MirelaneEditor& m) -> juce::Component* { return &m.aboutOverlay; },
         {26, 66, 340, 484}},
        {"aboutLink", [](MirelaneEditor& m) -> juce::Component* { return &m.aboutLink; }, {314, 558, 52, 20}},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.component(e)->getBounds(), row.bounds) << row.name;

    EXPECT_EQ(e.contentArea, juce::Rectangle<int>(26, 66, 340, 526));
    EXPECT_EQ(e.displayBounds, juce::Rectangle<float>(26.0f, 66.0f, 340.0f, 176.0f));
}

TEST(EditorWindow, ShowsThreeKeysAndHidesTheInstrumentKey)
{
    EditorFixture f;
    auto& e = *f.editor;
    EXPECT_TRUE(e.voicingKey.isVisible());
    EXPECT_TRUE(e.captureKey.isVisible());
    EXPECT_TRUE(e.restoredKey.isVisible());
    EXPECT_FALSE(e.instrumentKey.isVisible());
    EXPECT_FALSE(e.aboutOverlay.isVisible());
    EXPECT_TRUE(e.aboutLink.isVisible());
    EXPECT_EQ(e.aboutLink.getButtonText(), "About");
    EXPECT_EQ(e.aboutLink.colour.getARGB(), 0xff77756fu);
    EXPECT_EQ(e.aboutLink.justification, 34);
    // The overlay is the last child, so it lies above the controls when shown.
    EXPECT_EQ(e.getChildComponent(e.getNumChildComponents() - 1), &e.aboutOverlay);

    EXPECT_EQ(e.voicingKey.getButtonText(), "u87");
    EXPECT_EQ(e.captureKey.getButtonText(), "capture");
    EXPECT_EQ(e.restoredKey.getButtonText(), "restored");
    EXPECT_EQ(e.instrumentKey.getButtonText(), "instr");
    EXPECT_EQ(e.voicingKey.caption, "1");
    EXPECT_EQ(e.captureKey.caption, "2");
    EXPECT_EQ(e.restoredKey.caption, "3");
    EXPECT_EQ(e.instrumentKey.caption, "4");
    EXPECT_TRUE(e.voicingKey.getClickingTogglesState());
    // A click on this key can arm, arm again or disarm, which a plain toggle cannot express, so
    // its click handler decides.
    EXPECT_FALSE(e.captureKey.getClickingTogglesState());
}

TEST(EditorWindow, ControlsFollowTheirParameters)
{
    EditorFixture f;
    auto& p = f.processor;
    auto& e = *f.editor;
    const auto set = [&p](const char* id, float plain)
    {
        // setValueNotifyingHost takes a value from 0 to 1, so plain values are converted first: -6
        // on the out range of -12 to 12 becomes 0.25.
        auto* parameter = p.parameters.getParameter(id);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(plain));
    };
    set("iron", 0.4f);
    set("out", -6.0f);
    set("finish", 0.25f);
    set("mic", 0.0f);
    set("restored", 1.0f);
    set("instrument", 1.0f);
    // No tick runs between setting and checking, so the controls must follow their parameters at
    // once and not wait for the timer.
    EXPECT_NEAR(e.ironDial.getValue(), 0.4, 1e-6);
    EXPECT_NEAR(e.outDial.getValue(), -6.0, 1e-6);
    EXPECT_NEAR(e.finishDial.getValue(), 0.25, 1e-6);
    EXPECT_FALSE(e.voicingKey.getToggleState());
    EXPECT_TRUE(e.restoredKey.getToggleState());
    EXPECT_TRUE(e.instrumentKey.getToggleState());
}

// The parameter and the spent flag together decide what a click does, so a case gives both, and
// the parameter expected after it.
struct CaptureCase
{
    const char* what;
    float captureBefore;
    bool spentBefore;
    float captureAfter;
};

// Only a capture that is on and not yet spent is switched off; the other three combinations end
// armed. When it is on and spent the parameter stays at 1, so clearing the flag is what arms it
// again.
TEST(EditorWindow, CaptureKeyArmsRearmsAndDisarms)
{
    const CaptureCase cases[] = {
        {"off: arms", 0.0f, false, 1.0f},
        {"off with a stale spent flag: arms", 0.0f, true, 1.0f},
        {"on and spent by an ended capture: arms again", 1.0f, true, 1.0f},
        {"armed and not spent: disarms", 1.0f, false, 0.0f},
    };
    for (const auto& c : cases)
    {
        EditorFixture f;
        auto* capture = f.processor.parameters.getParameter("capture");
        capture->setValueNotifyingHost(c.captureBefore);
        f.processor.captureSpent.store(c.spentBefore);

        // Calls the handler directly, so the effect is there when the call returns; JUCE's
        // triggerClick would post a message that needs a running message loop.
        f.editor->captureKey.onClick();

        EXPECT_EQ(f.processor.parameters.getRawParameterValue("capture")->load(), c.captureAfter) << c.what;
        EXPECT_FALSE(f.processor.captureSpent.load()) << c.what;
        // The key must not latch, since its lamp and text come from the processor's state and not
        // from a toggle.
        EXPECT_FALSE(f.editor->captureKey.getToggleState()) << c.what;
    }
}

TEST(EditorWindow, AboutOverlayShowsAndHidesOnTheNextTick)
{
    EditorFixture f;
    auto& e = *f.editor;

    e.aboutLink.onClick();
    // The second click shows that the link sets the mode and does not toggle it; a toggle would be
    // back at 0 here.
    e.aboutLink.onClick();
    EXPECT_EQ(e.overlayMode, 4);
    EXPECT_FALSE(e.aboutOverlay.isVisible()) << "the overlay follows at the next tick, not at the click";
    e.timerCallback();
    EXPECT_TRUE(e.aboutOverlay.isVisible());
    // Another tick with the mode unchanged must leave the overlay as it is.
    e.timerCallback();
    EXPECT_TRUE(e.aboutOverlay.isVisible());

    e.aboutOverlay.closeButton.onClick();
    EXPECT_EQ(e.overlayMode, 0);
    EXPECT_TRUE(e.aboutOverlay.isVisible());
    e.timerCallback();
    EXPECT_FALSE(e.aboutOverlay.isVisible());
}

TEST(EditorWindow, VisibleOverlayTakesThePressesOverTheControls)
{
    EditorFixture f;
    auto& e = *f.editor;
    e.setVisible(true); // hit-testing looks at visible components only; no window is opened
    // The first two points are the centres of their controls, for example 43 + 88 = 131 and 270 +
    // 88 = 358 for the finish dial; the third lies inside the link.
    const juce::Point<int> overFinishDial{131, 358}, overCaptureKey{196, 515}, overLink{350, 568};
    EXPECT_EQ(e.getComponentAt(overFinishDial), &e.finishDial);
    EXPECT_EQ(e.getComponentAt(overCaptureKey), &e.captureKey);

    e.showAbout();
    e.timerCallback();
    // A press may land on a part nested inside the notices viewer, so any descendant of the
    // overlay counts as a hit.
    const auto onOverlay = [&e](juce::Component* c)
    { return c == &e.aboutOverlay || e.aboutOverlay.isParentOf(c); };
    EXPECT_TRUE(onOverlay(e.getComponentAt(overFinishDial)));
    // The close button spans y 502 to 550 in the editor and so covers the middle of the capture
    // key at 515.
    EXPECT_EQ(e.getComponentAt(overCaptureKey), &e.aboutOverlay.closeButton);
    // In the overlay's own coordinates this is y 184, between the card's end at 176 and the
    // notices' start at 194. The overlay itself must catch it, or the press would fall through to
    // what lies beneath.
    EXPECT_EQ(e.getComponentAt(juce::Point<int>(200, 250)), &e.aboutOverlay)
        << "between the card and the notices";
    EXPECT_EQ(e.getComponentAt(overLink), &e.aboutLink) << "the link row lies below the overlay";
}

// The height of 484 divides into the card (176), a gap of 18, the notices (230), a gap of 12 and
// the close button (48). The children's bounds are relative to the overlay, so its position of 26,
// 66 is added before comparing with the editor.
TEST(AboutOverlay, LaysOutCardNoticesAndClosePill)
{
    EditorFixture f;
    auto& o = f.editor->aboutOverlay;
    EXPECT_EQ(o.cardBounds, juce::Rectangle<float>(0.0f, 0.0f, 340.0f, 176.0f));
    EXPECT_EQ(o.noticesView.getBounds(), juce::Rectangle<int>(0, 194, 340, 230));
    EXPECT_EQ(o.closeButton.getBounds(), juce::Rectangle<int>(0, 436, 340, 48));
    // In the editor the card lies exactly over the take display.
    EXPECT_EQ(o.cardBounds + o.getPosition().toFloat(), f.editor->displayBounds);
    EXPECT_EQ(o.closeButton.getBounds() + o.getPosition(), juce::Rectangle<int>(26, 502, 340, 48));
    EXPECT_TRUE(o.closeButton.primary);
    EXPECT_EQ(o.closeButton.getButtonText(), "Close");

    struct Case
    {
        // At height 200 the card and its gap leave 6 pixels; the close button takes them before
        // the notices, which get 0. At height 100 the card alone uses up the height and the other
        // two are empty at its lower edge.
        int w, h;
        juce::Rectangle<float> card;
        juce::Rectangle<int> notices, close;
    };
    // Small sizes: every piece shrinks to what is left, never below 0.
    const Case cases[] = {
        {340, 200, {0, 0, 340, 176}, {0, 194, 340, 0}, {0, 194, 340, 6}},
        {340, 100, {0, 0, 340, 100}, {0, 100, 340, 0}, {0, 100, 340, 0}},
    };
    for (const auto& c : cases)
    {
        AboutOverlay overlay;
        overlay.setSize(c.w, c.h);
        EXPECT_EQ(overlay.cardBounds, c.card) << c.h;
        EXPECT_EQ(overlay.noticesView.getBounds(), c.notices) << c.h;
        EXPECT_EQ(overlay.closeButton.getBounds(), c.close) << c.h;
    }
}

// Calling an empty std::function throws, so the button has to test for a listener before it calls
// one.
TEST(AboutOverlay, CloseNavigatesBackOnlyWhenSomeoneListens)
{
    AboutOverlay overlay;
    overlay.closeButton.onClick(); // no listener: nothing happens
    // Starts at a value other than 0, so the 0 below can come only from the callback.
    int navigatedTo = -1;
    overlay.onNavigate = [&navigatedTo](int mode) { navigatedTo = mode; };
    overlay.closeButton.onClick();
    EXPECT_EQ(navigatedTo, 0);
}

TEST(AboutOverlay, NoticesViewIsAReadOnlyViewerOfTheNotices)
{
    AboutOverlay overlay;
    overlay.setBounds(0, 0, 340, 484);
    auto& view = overlay.noticesView;
    EXPECT_TRUE(view.isEmpty()) << "filled when first shown, so that opening the window does not wait for it";
    overlay.setVisible(true);
    EXPECT_EQ(view.getText(), noticesText());
    // Hiding and showing again would double the text if showing appended it each time.
    overlay.setVisible(false);
    overlay.setVisible(true);
    EXPECT_EQ(view.getText(), noticesText()) << "filled once";
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_TRUE(view.isMultiLine());
    EXPECT_FALSE(view.isCaretVisible());
    // Compares typeface pointers and not names, so a fallback face under the same name would not
    // pass.
    EXPECT_EQ(view.getFont().getTypefacePtr(), monoFont(10.0f).getTypefacePtr());
    EXPECT_FLOAT_EQ(view.getFont().getHeight(), 10.0f);
    EXPECT_EQ(view.findColour(juce::TextEditor::backgroundColourId).getARGB(), 0xfff6f5f1u);
    EXPECT_EQ(view.findColour(juce::TextEditor::textColourId).getARGB(), 0xff77756fu);
    EXPECT_EQ(view.findColour(juce::TextEditor::highlightColourId).getARGB(), 0x402b45ffu);
}

// The long entries join a licence's heading to its first words across a line break, so naming the
// licence elsewhere is not enough, and wrapping that text differently breaks the match. These
// searches are case-sensitive, while the check for the absent name ignores case to catch any
// spelling.
TEST(AboutOverlay, NoticesNameWhatTheProgramShipsWithTheirLicenceTexts)
{
    const auto notices = noticesText();
    ASSERT_TRUE(notices.startsWith("RA-1")) << "the opening line names the product model";
    const char* const mentions[] = {
        "JUCE 8",
        "VST3 SDK",
        "ONNX Runtime 1.20.1",
        "FFmpeg",
        "libavcodec",
        "FLAC",
        "Ogg",
        "Vorbis",
        "Red Hat Mono",
        "Red Hat Text",
        "Red Hat Display",
        "Mansalva",
        "wave-digital",
        "is not included",
        // The licence texts themselves, not only their names.
        "MIT License:\nPermission is hereby granted, free of charge",
        "BSD 3-Clause License:\nRedistribution and use in source and binary forms",
        "SIL OPEN FONT LICENSE",
        "Version 1.1 - 26 February 2007",
        "GNU AFFERO GENERAL PUBLIC LICENSE",
        "Version 3, 19 November 2007",
        "GNU GENERAL PUBLIC LICENSE",
        "Version 3, 29 June 2007",
        "GNU LESSER GENERAL PUBLIC LICENSE",
        "Version 2, June 1991",
        "Version 2.1, February 1999",
    };
    for (const char* text : mentions)
        EXPECT_TRUE(notices.contains(text)) << text;
    EXPECT_FALSE(notices.containsIgnoreCase("chowdsp")) << "the wave-digital code is our own";
    // Paragraphs are separated by blank lines.
    EXPECT_TRUE(notices.contains("\n\nJUCE 8"));
}

} // namespace
