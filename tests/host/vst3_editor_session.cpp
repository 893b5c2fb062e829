// The plug-in's editor opened by a host under a virtual display: opened, painted, closed and
// opened again, with a screenshot of its window compared with a reference image each time.
// A hosted editor needs a real JUCE application, so the test runs this program again as one
// ("--editor-session") under xvfb-run and reads its exit status.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{
// main() compares its first argument with this, and the test below passes it to the child process,
// so one executable serves as both test runner and hosted application.
const char* const sessionFlag = "--editor-session";

juce::File sourceDir()
{
    return juce::File(MIRELANE_HOST_TEST_DIR);
}

// Everything here runs on the message thread: initialise() loads the plug-in, the timer walks
// through the steps, and finish() sets the exit status that the parent test reads. The instance
// has to outlive each editor made from it.
class EditorSession : public juce::JUCEApplicationBase, private juce::Timer
{
  public:
    const juce::String getApplicationName() override { return "Mirelane editor session"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}
    // A quit from outside counts as a failure, since the steps have not all run.
    void systemRequestedQuit() override { finish(1, "asked to quit"); }
    void suspended() override {}
    void resumed() override {}
    void unhandledException(const std::exception*, const juce::String&, int) override
    {
        finish(1, "exception");
    }

    // Every failure goes through finish(1, ...) and returns. shutdown() still runs afterwards, so
    // it has to cope with an instance that was never created.
    void initialise(const juce::String&) override
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, MIRELANE_VST3_BUNDLE);
        if (found.size() != 1)
            return finish(1, "the bundle describes no single plug-in");
        juce::String error;
        instance = format.createInstanceFromDescription(*found[0], 48000.0, 512, error);
        if (instance == nullptr)
            return finish(1, "can't load the plug-in: " + error);
        instance->prepareToPlay(48000.0, 512);
        if (!instance->hasEditor())
            return finish(1, "the plug-in says it has no editor");
        // Started last, so openWindow() can use the instance without checking it.
        startTimer(250);
    }

    // The window and editor go before the instance, because an editor refers to its processor.
    // Closing is harmless when nothing is open: the window is then null and deleting a null editor
    // does nothing.
    void shutdown() override
    {
        stopTimer();
        closeWindow();
        if (instance != nullptr)
            instance->releaseResources();
        instance.reset();
    }

  private:
    // One step every 250 ms: open, let it paint for a while, compare, close; twice.
    void timerCallback() override
    {
        // With ticks of 250 ms, the window opens at step 1 and is compared at step 12, 2.75 s
        // later. It reopens at step 14, half a second after closing, and gets the same 2.75 s
        // until step 25.
        ++step;
        if (step == 1 || step == 14)
            openWindow();
        else if (step == 12 || step == 25)
        {
            // finish() has already been called in this case; the window stays open until
            // shutdown() closes it.
            if (!checkScreenshot())
                return;
            closeWindow();
        }
        else if (step == 26)
            finish(0, "opened, painted, closed and reopened");
    }

    void openWindow()
    {
        editor = instance->createEditorIfNeeded();
        if (editor == nullptr)
            return finish(1, "no editor");
        window = std::make_unique<juce::DocumentWindow>("host", juce::Colours::darkgrey, 0, true);
        window->setUsingNativeTitleBar(false);
        window->setTitleBarHeight(0);
        // Non-owned, so the window never deletes the editor; the second argument sizes the window
        // to fit it.
        window->setContentNonOwned(editor, true);
        window->setTopLeftPosition(40, 40); // clear of the pointer in the middle of the screen
        window->setVisible(true);
    }

    void closeWindow()
    {
        // Detaches the editor first, so that window and editor can be destroyed one after the
        // other.
        if (window != nullptr)
            window->clearContentComponent();
        window.reset();
        delete editor; // the host owns the editor it asked for
        editor = nullptr;
    }

    bool checkScreenshot()
    {
        if (editor->getWidth() != 392 || editor->getHeight() != 600)
        {
            finish(1, "the editor is " + juce::String(editor->getWidth()) + " x " +
                          juce::String(editor->getHeight()));
            return false;
        }
        // The screenshot shows the whole virtual screen, so the comparison script is told where
        // the editor's top left corner lies in it.
        const auto at = editor->getScreenPosition();
        const auto shot = juce::File::getSpecialLocation(juce::File::tempDirectory)
                              .getNonexistentChildFile(
                                  juce::String("mirelane-host-screen-") + juce::String(::getpid()), ".ppm");
        const auto grab = "xwd -root -silent | xwdtopnm > '" + shot.getFullPathName() + "' 2>/dev/null";
        if (std::system(grab.toRawUTF8()) != 0)
        {
            finish(1, "can't take a screenshot");
            return false;
        }
        juce::String compare =
            "/usr/bin/python3 '" + sourceDir().getChildFile("compare_screenshot.py").getFullPathName() +
            "' '" + shot.getFullPathName() + "' " + juce::String(at.x) + " " + juce::String(at.y) + " '" +
            sourceDir().getChildFile("reference/vst3_editor.png").getFullPathName() + "'";
        if (std::getenv("MIRELANE_UPDATE_REFERENCES") != nullptr)
            compare += " --update";
        const int status = std::system(compare.toRawUTF8());
        // Removed before the status is looked at, so a mismatch leaves no screenshot behind
        // either.
        shot.deleteFile();
        if (status != 0)
        {
            finish(1, "the screenshot does not match");
            return false;
        }
        return true;
    }

    // quit() only asks the message loop to end and then returns, so callers must return too.
    // Stopping the timer keeps further steps from running meanwhile, and the flush gets the
    // message into the pipe the parent reads.
    void finish(int status, const juce::String& message)
    {
        stopTimer();
        std::printf("editor session: %s\n", message.toRawUTF8());
        std::fflush(stdout);
        setApplicationReturnValue(status);
        quit();
    }

    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::AudioProcessorEditor* editor = nullptr;
    std::unique_ptr<juce::DocumentWindow> window;
    int step = 0;
};

juce::JUCEApplicationBase* createEditorSession()
{
    return new EditorSession();
}
} // namespace

TEST(Vst3Host, OpensPaintsClosesAndReopensItsEditorUnderAVirtualDisplay)
{
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    // -a lets xvfb-run pick a free display number, so parallel runs don't collide.
    const juce::StringArray command{"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", self.getFullPathName(),
                                    sessionFlag};
    juce::ChildProcess child;
    ASSERT_TRUE(child.start(command));
    const auto output = child.readAllProcessOutput();
    child.waitForProcessToFinish(60000);
    EXPECT_EQ(child.getExitCode(), 0u) << output;
    // The message is printed only at step 26, so this also proves that the session got through
    // both rounds.
    EXPECT_TRUE(output.contains("opened, painted, closed and reopened")) << output;
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], sessionFlag) == 0)
    {
        // Must be set before JUCE's main(), which calls it to create the application object.
        juce::JUCEApplicationBase::createInstance = &createEditorSession;
        return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
