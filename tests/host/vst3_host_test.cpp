// Loads the built VST3 bundle in-process through JUCE's VST3 hosting, as a Linux host would.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
class HostEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

const auto* const hostEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(double rate = 48000.0, int block = 512)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, MIRELANE_VST3_BUNDLE);
    if (found.size() != 1)
        return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription(*found[0], rate, block, error);
    EXPECT_TRUE(error.isEmpty()) << error;
    return instance;
}

struct ExpectedParameter
{
    const char* name;
    float defaultNormalised;
};

// Host order, names and normalised defaults; the wrapper's Bypass comes last.
const ExpectedParameter expectedParameters[] = {
    {"RU-87 voicing", 1.0f},
    {"Iron", 0.15f},
    {"Output", 0.5f},
    {"Play restored take", 1.0f},
    {"Capture", 0.0f},
    {"Finish", 0.5f},
    {"Instrument mode", 0.0f},
    {"Instrument character", 0.0f},
    {"Mic", 0.0f},
    {"Distance (cm)", (15.0f - 2.0f) / 28.0f},
    {"Bypass", 0.0f},
};
} // namespace

TEST(Vst3Host, DescribesTheEffect)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, MIRELANE_VST3_BUNDLE);
    ASSERT_EQ(found.size(), 1);
    const auto& d = *found[0];
    EXPECT_EQ(d.name, "Mirelane Studio");
    EXPECT_EQ(d.version, "1.0.0");
    EXPECT_FALSE(d.isInstrument);
    EXPECT_TRUE(d.category.contains("Fx")) << d.category;
}

TEST(Vst3Host, ExposesTheParametersInHostOrder)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    const auto& params = plugin->getParameters();
    ASSERT_EQ(params.size(), (int)std::size(expectedParameters));
    for (int i = 0; i < params.size(); ++i)
    {
        SCOPED_TRACE(expectedParameters[i].name);
        EXPECT_EQ(params[i]->getName(100), expectedParameters[i].name);
        EXPECT_NEAR(params[i]->getDefaultValue(), expectedParameters[i].defaultNormalised, 1e-6);
        EXPECT_NEAR(params[i]->getValue(), expectedParameters[i].defaultNormalised, 1e-6);
    }
}

TEST(Vst3Host, AcceptsMatchingMonoAndStereoLayoutsOnly)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    auto layout = [](juce::AudioChannelSet in, juce::AudioChannelSet out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(in);
        l.outputBuses.add(out);
        return l;
    };
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(layout(stereo, stereo)));
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(layout(mono, mono)));
    EXPECT_FALSE(plugin->checkBusesLayoutSupported(layout(mono, stereo)));
    EXPECT_FALSE(plugin->checkBusesLayoutSupported(layout(stereo, mono)));

    EXPECT_TRUE(plugin->setBusesLayout(layout(mono, mono)));
    EXPECT_EQ(plugin->getTotalNumInputChannels(), 1);
    EXPECT_EQ(plugin->getTotalNumOutputChannels(), 1);
}

TEST(Vst3Host, ProcessesAudioToFiniteBoundedOutput)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    plugin->prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    double energyIn = 0.0, energyOut = 0.0;
    for (int block = 0; block < 200; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample(ch, i, 0.25f * (float)std::sin(2.0 * juce::MathConstants<double>::pi * 440.0
                                                                   * (block * 512 + i) / 48000.0));
        energyIn += buffer.getRMSLevel(0, 0, 512);
        plugin->processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
            {
                const float s = buffer.getSample(ch, i);
                ASSERT_TRUE(std::isfinite(s));
                ASSERT_LT(std::abs(s), 4.0f);
            }
        energyOut += buffer.getRMSLevel(0, 0, 512);
    }
    plugin->releaseResources();
    // The input reaches the output (voiced and coloured, never silenced).
    EXPECT_GT(energyOut, 0.25 * energyIn);
}

TEST(Vst3Host, RoundTripsItsState)
{
    juce::MemoryBlock saved;
    {
        auto plugin = loadPlugin();
        ASSERT_NE(plugin, nullptr);
        const auto& params = plugin->getParameters();
        ASSERT_EQ(params.size(), (int)std::size(expectedParameters));
        params[1]->setValueNotifyingHost(0.75f); // Iron
        params[2]->setValueNotifyingHost(0.25f); // Output
        params[9]->setValueNotifyingHost(1.0f);  // Distance 30 cm
        plugin->getStateInformation(saved);
    }
    ASSERT_GT(saved.getSize(), 0u);
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    plugin->setStateInformation(saved.getData(), (int)saved.getSize());
    const auto& params = plugin->getParameters();
    ASSERT_EQ(params.size(), (int)std::size(expectedParameters));
    EXPECT_NEAR(params[1]->getValue(), 0.75f, 1e-3);
    EXPECT_NEAR(params[2]->getValue(), 0.25f, 1e-3);
    EXPECT_NEAR(params[9]->getValue(), 1.0f, 1e-6);
    EXPECT_NEAR(params[0]->getValue(), 1.0f, 1e-6);
}
