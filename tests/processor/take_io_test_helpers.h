#pragma once

#include "processor/mirelane_processor.h"
#include "processor_test_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// A home folder of this test process only, so exports (which go to the music folder under HOME)
// never touch the real user's folders. Made on first use and removed when the process ends.
inline juce::File privateHome()
{
    struct Home
    {
        juce::File folder;
        Home()
        {
            std::string path = (std::filesystem::temp_directory_path() / "mirelane-home-XXXXXX").string();
            if (mkdtemp(path.data()) == nullptr)
                std::abort();
            folder = juce::File(path);
            setenv("HOME", path.c_str(), 1);
        }
        ~Home() { folder.deleteRecursively(); }
    };
    static Home home;
    return home.folder;
}

inline juce::File exportFolder()
{
    return privateHome().getChildFile("Music").getChildFile("Mirelane Studio");
}

// A processor whose restore worker is stopped, so the take state only changes where a test
// changes it.
inline std::unique_ptr<MirelaneProcessor> makeQuietProcessor()
{
    auto processor = std::make_unique<MirelaneProcessor>();
    processor->stopThread(5000);
    return processor;
}

// Publishes a take the way a finished restore does and returns it.
inline const Take* publishReadyTake(MirelaneProcessor& processor, std::unique_ptr<Take> take)
{
    const bool withRenders = take->hasRenders();
    const Take* published = processor.publishTake(std::move(take));
    processor.rendersReady.store(withRenders);
    processor.takeState.store(TakeState::ready);
    return published;
}

inline std::vector<float> ramp(size_t length, float from, float to)
{
    std::vector<float> v(length);
    for (size_t i = 0; i < length; ++i)
        v[i] = from + (to - from) * float(i) / float(std::max<size_t>(1, length - 1));
    return v;
}
