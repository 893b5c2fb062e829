#pragma once

#include "processor/mirelane_processor.h"
#include "processor/model_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// A throw-away home folder for one test, so the model is looked up in its application-data
// folder only; the test installs whichever stand-in (or broken file) the case needs there.
class ModelHomeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (const char* value = std::getenv("HOME"))
            savedHome = value;
        // The process id keeps tests that run at once in other processes out of each other's folders.
        home = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile(juce::String("mirelane-worker-home-") + juce::String(::getpid()),
                                            "", false);
        ASSERT_TRUE(home.createDirectory());
        setenv("HOME", home.getFullPathName().toRawUTF8(), 1);

        // The two places beside the module come first; nothing of the build may sit there.
        const juce::File folder = ownModuleFile().getParentDirectory();
        ASSERT_FALSE(folder.getChildFile("Resources").exists()) << folder.getFullPathName();
        ASSERT_FALSE(folder.getParentDirectory().getChildFile("Resources").exists())
            << folder.getFullPathName();
    }

    void TearDown() override
    {
        if (savedHome)
            setenv("HOME", savedHome->c_str(), 1);
        else
            unsetenv("HOME");
        home.deleteRecursively();
    }

    juce::File modelPlace() const
    {
        return home.getChildFile(".config/Application Support/Mirelane Studio")
            .getChildFile(restoreModelFileName);
    }

    void installModel(const char* standIn) const
    {
        removeModel();
        ASSERT_TRUE(modelPlace().getParentDirectory().createDirectory());
        ASSERT_TRUE(juce::File(MIRELANE_TEST_MODELS_DIR).getChildFile(standIn).copyFileTo(modelPlace()));
    }

    void removeModel() const { modelPlace().deleteRecursively(); }

    juce::File home;

  private:
    std::optional<std::string> savedHome;
};

// Hands samples to the worker the way the audio thread ends a capture.
inline void handCapture(MirelaneProcessor& processor, const std::vector<float>& samples, juce::int64 start)
{
    ASSERT_LE(samples.size(), processor.captureBuffer.size());
    std::copy(samples.begin(), samples.end(), processor.captureBuffer.begin());
    processor.captureStart = start;
    processor.captureWriteIndex.store((int)samples.size());
    processor.captureSpent.store(true);
    processor.takeState.store(TakeState::captured);
}

// Polls until the worker has left the captured state (or the time is up); returns the state.
inline int waitWhileCaptured(MirelaneProcessor& processor, double seconds = 120.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (processor.takeState.load() == TakeState::captured && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return processor.takeState.load();
}

template <typename Condition> bool waitFor(Condition&& condition, double seconds = 60.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool allFinite(const std::vector<float>& x)
{
    for (float v : x)
        if (!std::isfinite(v))
            return false;
    return true;
}
