// Loads the built VST3 bundle in-process through JUCE's VST3 hosting, as a Linux host would.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include "tests/restorer/test_signals.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Ties JUCE's message manager to the test run: it exists before the first test loads a plug-in and
// goes after the last one, rather than living as a static whose destruction order is uncertain.
class HostEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

  private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

// The variable exists only to make this call during static initialisation, before RUN_ALL_TESTS.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const hostEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// Returns null when the bundle doesn't describe exactly one plug-in or when creating it fails, so
// callers assert on the result before using it.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(double rate = 48000.0, int block = 512)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, MIRELANE_VST3_BUNDLE);
    if (found.size() != 1)
        return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription(*found[0], rate, block, error);
    // An ASSERT can't be used in a function that returns a value; this records the error text and
    // leaves the null pointer to the caller.
    EXPECT_TRUE(error.isEmpty()) << error;
    return instance;
}

// A row's place in the table below is the host's parameter index, which the tests also use
// directly, such as 1 for Iron and 9 for the distance.
struct ExpectedParameter
{
    const char* name;
    // On the 0..1 scale hosts use. The distance runs from 2 to 30 cm, so its default of 15 cm is
    // 13 / 28, about 0.464.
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
    // Has to stop the test on a mismatch, since the loop indexes the table with the plug-in's own
    // parameter count.
    ASSERT_EQ(params.size(), (int)std::size(expectedParameters));
    for (int i = 0; i < params.size(); ++i)
    {
        SCOPED_TRACE(expectedParameters[i].name);
        EXPECT_EQ(params[i]->getName(100), expectedParameters[i].name);
        EXPECT_NEAR(params[i]->getDefaultValue(), expectedParameters[i].defaultNormalised, 1e-6);
        // A fresh instance must also start at its defaults, not just report them.
        EXPECT_NEAR(params[i]->getValue(), expectedParameters[i].defaultNormalised, 1e-6);
    }
}

TEST(Vst3Host, AcceptsMatchingMonoAndStereoLayoutsOnly)
{
    auto plugin = loadPlugin();
    ASSERT_NE(plugin, nullptr);
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    // Builds a layout with one input bus and one output bus.
    auto layout = [](juce::AudioChannelSet in, juce::AudioChannelSet out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(in);
        l.outputBuses.add(out);
        return l;
    };
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(layout(stereo, stereo)));
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(layout(mono, mono)));
    EXPECT_FALSE(plugin->checkBusesLayoutSupported(layout(mono, stereo)));
    EXPECT_FALSE(plugin->checkBusesLayoutSupported(layout(stereo, mono)));

    // The checks above only ask; this applies a layout, and the channel counts show that it took
    // effect.
    EXPECT_TRUE(plugin->setBusesLayout(layout(mono, mono)));
    EXPECT_EQ(plugin->getTotalNumInputChannels(), 1);
    EXPECT_EQ(plugin->getTotalNumOutputChannels(), 1);
}

// Runs 200 blocks of 512 samples, about 2.1 s, of a 440 Hz sine with a peak of 0.25. The limit of
// 4.0 is 16 times that peak: it leaves room for gain and colour but catches a runaway filter.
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
                buffer.setSample(ch, i,
                                 0.25f * (float)std::sin(2.0 * juce::MathConstants<double>::pi * 440.0 *
                                                         (block * 512 + i) / 48000.0));
        // Measured before processBlock(), which overwrites the buffer in place. These are sums of
        // block RMS levels: the sine gives about 0.177 per block, or 35 in all, so the output must
        // add up to more than about 8.8.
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

// The first instance is destroyed before the second is loaded, so the values can only travel
// through the saved block. The three changed values differ from their defaults (0.15, 0.5 and
// 0.464), so a load that did nothing would fail.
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
    // The voicing was never touched and has to come back at its default.
    EXPECT_NEAR(params[0]->getValue(), 1.0f, 1e-6);
}

namespace
{
// A copy of the built bundle with a stand-in model in its Resources folder, as a user who
// installed a model would have it; HOME points into the same throw-away folder, so no model of
// the user's is found instead.
class BundleWithModel
{
  public:
    // A null standIn gives a bundle without a model. HOME is changed for the whole process, so
    // this must be constructed before the plug-in is loaded.
    explicit BundleWithModel(const char* standIn)
    {
        // savedHome stays empty when HOME was not set, which tells the destructor to unset it
        // rather than restore it.
        if (const char* value = std::getenv("HOME"))
            savedHome = value;
        root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile(juce::String("mirelane-host-") + juce::String(::getpid()), "",
                                            false);
        root.createDirectory();
        setenv("HOME", root.getFullPathName().toRawUTF8(), 1);
        bundle = root.getChildFile("Mirelane Studio.vst3");
        // A constructor can't return a result, so each step's success is gathered in this flag for
        // the tests to assert.
        copied = juce::File(MIRELANE_VST3_BUNDLE).copyDirectoryTo(bundle);
        // JUCE's copy drops the execute bit, which the decoding programs in the bundle need.
        for (const auto& program : bundle.getChildFile("Contents/x86_64-linux")
                                       .findChildFiles(juce::File::findFiles, false, "mirelane-decode*"))
            copied = copied && program.setExecutePermission(true);
        if (standIn != nullptr)
            copied = copied && juce::File(MIRELANE_TEST_MODELS_DIR)
                                   .getChildFile(standIn)
                                   .copyFileTo(bundle.getChildFile("Contents/Resources/ridiz_small.onnx"));
    }
    // Puts HOME back for later tests in the same process and deletes the copied bundle. Declare
    // this object before the plug-ins loaded from it, so that they are destroyed first, while
    // their files still exist.
    ~BundleWithModel()
    {
        if (savedHome)
            setenv("HOME", savedHome->c_str(), 1);
        else
            unsetenv("HOME");
        root.deleteRecursively();
    }

    // Works like loadPlugin() but scans the copy, so the plug-in finds the Resources folder
    // prepared above.
    std::unique_ptr<juce::AudioPluginInstance> load(double rate = 48000.0, int block = 512) const
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, bundle.getFullPathName());
        if (found.size() != 1)
            return nullptr;
        juce::String error;
        auto instance = format.createInstanceFromDescription(*found[0], rate, block, error);
        EXPECT_TRUE(error.isEmpty()) << error;
        return instance;
    }

    bool copied = false;

  private:
    juce::File root, bundle;
    std::optional<std::string> savedHome;
};

// A transport under the tests' control. They set the position and the playing flag, and
// processAt() moves the position on after each block. The plug-in holds a plain pointer to it, so
// it must outlive the processing.
class Timeline : public juce::AudioPlayHead
{
  public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        // Only the sample position and the playing flag are filled in; tempo, bars and seconds
        // stay unset.
        PositionInfo info;
        info.setTimeInSamples(position);
        info.setIsPlaying(playing);
        return info;
    }

    juce::int64 position = 0;
    bool playing = false;
};

constexpr double rate = 48000.0;
constexpr int blockSize = 512;
// This and the distance index are positions in expectedParameters.
constexpr int captureParameter = 4;
constexpr int distanceParameter = 9;

// One block at the timeline's position with the given mono input on both channels (zeros past
// its end); returns the left output and moves the timeline on.
std::vector<float> processAt(juce::AudioPluginInstance& plugin, Timeline& timeline, const float* input,
                             int available)
{
    juce::AudioBuffer<float> buffer(2, blockSize);
    buffer.clear();
    // With nothing available the loop never reads input, so a null pointer is fine then. A take of
    // 144000 samples ends in a block with 128 samples of input, and the other 384 stay zero.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < std::min(available, blockSize); ++i)
            buffer.setSample(ch, i, input[i]);
    juce::MidiBuffer midi;
    plugin.processBlock(buffer, midi);
    // Advances whether or not the transport is playing; captureFromTimeline() relies on this.
    timeline.position += blockSize;
    return std::vector<float>(buffer.getReadPointer(0), buffer.getReadPointer(0) + blockSize);
}

// Plays the timeline from `from` for `length` samples with a silent input; returns the output.
// A settling stretch of `settle` samples before `from` is played first and dropped, so tails of
// earlier blocks have died away.
std::vector<float> playSilently(juce::AudioPluginInstance& plugin, Timeline& timeline, juce::int64 from,
                                juce::int64 length, juce::int64 settle = 0)
{
    timeline.position = from - settle;
    timeline.playing = true;
    std::vector<float> out;
    // Works in whole blocks and trims afterwards: a length of 1000 without settling renders 1024
    // samples and drops the last 24. The transport is left playing.
    while ((juce::int64)out.size() < length + settle)
    {
        const auto block = processAt(plugin, timeline, nullptr, 0);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.erase(out.begin(), out.begin() + (long)settle);
    out.resize((size_t)length);
    return out;
}

// Arms capture, plays `take` from `start` on a running timeline, then stops the transport.
void captureFromTimeline(juce::AudioPluginInstance& plugin, Timeline& timeline,
                         const std::vector<float>& take, juce::int64 start)
{
    plugin.getParameters()[captureParameter]->setValueNotifyingHost(1.0f);
    timeline.playing = false;
    // One block early, because the stopped block below moves the position on by 512 and so lands
    // exactly on start. A start of 0 therefore begins at -512.
    timeline.position = start - blockSize;
    processAt(plugin, timeline, nullptr, 0); // hands the parameter over, stopped
    timeline.playing = true;
    for (int done = 0; done < (int)take.size(); done += blockSize)
        processAt(plugin, timeline, take.data() + done, (int)take.size() - done);
    timeline.playing = false;
    // A block with the transport stopped, while capture is still armed, lets the plug-in see the
    // end of the take before it is disarmed.
    processAt(plugin, timeline, nullptr, 0);
    plugin.getParameters()[captureParameter]->setValueNotifyingHost(0.0f);
    processAt(plugin, timeline, nullptr, 0);
}

// Covers begin up to but not including end; an empty range gives 0 instead of dividing by zero.
double rms(const std::vector<float>& x, size_t begin, size_t end)
{
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += (double)x[i] * x[i];
    return end > begin ? std::sqrt(sum / double(end - begin)) : 0.0;
}

double maxAbs(const std::vector<float>& x, size_t begin, size_t end)
{
    double m = 0.0;
    for (size_t i = begin; i < end; ++i)
    {
        // std::max(m, NaN) would return m and hide the bad sample. Infinity makes every upper
        // limit checked against this result fail.
        if (!std::isfinite(x[i]))
            return std::numeric_limits<double>::infinity();
        m = std::max(m, (double)std::abs(x[i]));
    }
    return m;
}

// Waits until a block in the middle of the take is heard, that is until the take is ready.
bool waitUntilTheTakePlays(juce::AudioPluginInstance& plugin, Timeline& timeline, juce::int64 middle)
{
    // The take is prepared in the background, so this polls, for up to two minutes. Each try
    // renders 24576 + 512 samples, or 49 blocks, and judges only the last one. The steady clock
    // keeps changes of the system time out of the limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // After a settling stretch, so the tail of the captured input has died away.
        if (rms(playSilently(plugin, timeline, middle, blockSize, 24576), 0, blockSize) > 1e-3)
            return true;
    }
    return false;
}

// The lag (in samples, within +-maxLag) at which y best matches x, and that match's normalised
// correlation.
std::pair<int, double> bestLag(const std::vector<float>& x, const std::vector<float>& y, int maxLag)
{
    // Below the smallest possible correlation of -1, so the first lag tried always replaces it.
    std::pair<int, double> best{0, -2.0};
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        // Leaves maxLag samples unused at both ends, so i + lag stays inside y for every lag and
        // each lag is judged on the same samples of x. A positive result means that y comes later
        // than x.
        for (size_t i = (size_t)maxLag; i + (size_t)maxLag < x.size() && i + (size_t)maxLag < y.size(); ++i)
        {
            const double a = x[i], b = y[(size_t)((long)i + lag)];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        // Dividing by both energies makes the match independent of level. The floor keeps silence
        // from dividing by zero and gives it a correlation of 0.
        const double r = xy / std::sqrt(std::max(xx * yy, 1e-30));
        if (r > best.second)
            best = {lag, r};
    }
    return best;
}

// The plug-in's own state block inside the host's saved state: the "state" tree of its
// parameters and take.
std::unique_ptr<juce::XmlElement> pluginStateOf(const juce::MemoryBlock& hostState)
{
    // The host's state is XML whose IComponent child holds the component's data as base64. The
    // plug-in's own block lies somewhere inside the decoded bytes, so it is searched for by its
    // marker. Null means that one of these layers was absent.
    const auto host =
        juce::AudioPluginInstance::getXmlFromBinary(hostState.getData(), (int)hostState.getSize());
    if (host == nullptr)
        return nullptr;
    juce::MemoryBlock component;
    if (auto* element = host->getChildByName("IComponent"))
        component.fromBase64Encoding(element->getAllSubText());
    // The four bytes JUCE puts before XML stored as binary; a four-byte length follows them.
    const char magic[] = {'V', 'C', '2', '!'};
    const auto* bytes = static_cast<const char*>(component.getData());
    // Asks for the eight header bytes and at least one more. Adding to i, rather than subtracting
    // 8 from the unsigned size, keeps the loop from wrapping round when the component is empty.
    for (size_t i = 0; i + 8 < component.getSize(); ++i)
        if (std::equal(magic, magic + 4, bytes + i))
            return juce::AudioPluginInstance::getXmlFromBinary(bytes + i, (int)(component.getSize() - i));
    return nullptr;
}
} // namespace

TEST(Vst3Host, BundleShipsNoModel)
{
    // Searches all subfolders, so a model anywhere in the bundle is found.
    const auto models =
        juce::File(MIRELANE_VST3_BUNDLE).findChildFiles(juce::File::findFilesAndDirectories, true, "*.onnx");
    EXPECT_TRUE(models.isEmpty()) << models[0].getFullPathName();
}

TEST(Vst3HostRestore, CapturedTakeIsRestoredAndPlaysOnTheTimelineThenAgainFromTheSavedState)
{
    const BundleWithModel installed("identity.onnx");
    ASSERT_TRUE(installed.copied);
    const juce::int64 start = 96000;
    const std::vector<float> voice = test_signals::voice((size_t)(3 * rate), rate);
    const juce::int64 preRoll = 24000, after = 24000, settle = 24576;
    // 144000 samples of voice with half a second on either side and two spare blocks, 193024 in
    // all. The late silence check starts 12000 + 1024 samples after the take and so covers the
    // last 12000.
    const auto window = (juce::int64)voice.size() + preRoll + after + 2 * blockSize;

    juce::MemoryBlock saved;
    std::vector<float> heard;
    {
        auto plugin = installed.load();
        ASSERT_NE(plugin, nullptr);
        Timeline timeline;
        plugin->setPlayHead(&timeline);
        plugin->prepareToPlay(rate, blockSize);
        captureFromTimeline(*plugin, timeline, voice, start);
        // One second into the take of three, well away from its edges.
        ASSERT_TRUE(waitUntilTheTakePlays(*plugin, timeline, start + 48000));

        heard = playSilently(*plugin, timeline, start - preRoll, window, settle);
        const auto takeBegin = (size_t)preRoll;
        const size_t takeEnd = takeBegin + voice.size();
        // heard begins at start - preRoll, so its first 24000 samples lie before the take and must
        // be silent.
        EXPECT_LT(maxAbs(heard, 0, takeBegin), 1e-4);
        EXPECT_GT(rms(heard, takeBegin, takeEnd), 0.25 * rms(voice, 0, voice.size()));
        // Silent again a little after the take (the voicing tail is a few ms).
        EXPECT_LT(maxAbs(heard, takeEnd + 12000 + 2 * blockSize, heard.size()), 1e-4);

        const std::vector<float> played(heard.begin() + (long)takeBegin, heard.begin() + (long)takeEnd);
        // The identity model leaves the voice recognisable, so the best lag shows whether the take
        // sits at its place on the timeline. The match needs only 0.5 because voicing and
        // colouring change the waveform.
        const auto [lag, match] = bestLag(voice, played, 64);
        EXPECT_LE(std::abs(lag), 3) << "correlation " << match;
        EXPECT_GT(match, 0.5);

        plugin->getStateInformation(saved);
        plugin->releaseResources();
    }

    const auto state = pluginStateOf(saved);
    ASSERT_NE(state, nullptr);
    const auto* take = state->getChildByName("take");
    ASSERT_NE(take, nullptr);
    // Compared as text, which keeps the full 64-bit position.
    EXPECT_EQ(take->getStringAttribute("start"), juce::String(start));
    EXPECT_EQ(take->getDoubleAttribute("rate"), rate);

    // A fresh instance plays the same take once it has rebuilt the renders.
    auto plugin = installed.load();
    ASSERT_NE(plugin, nullptr);
    Timeline timeline;
    plugin->setPlayHead(&timeline);
    plugin->prepareToPlay(rate, blockSize);
    plugin->setStateInformation(saved.getData(), (int)saved.getSize());
    // Starts above the tolerance so that the loop runs at least once.
    double difference = 1.0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Until the renders are rebuilt the take isn't heard and the difference stays large. Each
    // round compares the whole window, silence included, with what the first instance played.
    while (difference > 1e-3 && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto again = playSilently(*plugin, timeline, start - preRoll, window, settle);
        difference = 0.0;
        for (size_t i = 0; i < again.size(); ++i)
            difference =
                std::max(difference, std::isfinite(again[i]) ? (double)std::abs(again[i] - heard[i]) : 1e9);
    }
    EXPECT_LT(difference, 1e-3);
}

TEST(Vst3HostRestore, DestroyingThePluginDuringARestoreReturnsWithinTheStopLimit)
{
    const BundleWithModel installed("unet.onnx");
    ASSERT_TRUE(installed.copied);
    auto plugin = installed.load();
    ASSERT_NE(plugin, nullptr);
    Timeline timeline;
    plugin->setPlayHead(&timeline);
    plugin->prepareToPlay(rate, blockSize);
    // 60 s at 48 kHz are 2880000 samples, or exactly 5625 blocks, fed in as fast as the plug-in
    // accepts them.
    captureFromTimeline(*plugin, timeline, test_signals::voice((size_t)(60 * rate), rate), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the restore is under way

    // The time covers both releaseResources() and the destructor, as either may have to wait for
    // the running restore.
    const auto before = std::chrono::steady_clock::now();
    plugin->releaseResources();
    plugin.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(), 20.0);
}

TEST(Vst3HostRestore, DistanceChangeOfAReadyTakeRebuildsItsRendersOnceAfterTheDebounce)
{
    const BundleWithModel installed("identity.onnx");
    ASSERT_TRUE(installed.copied);
    auto plugin = installed.load();
    ASSERT_NE(plugin, nullptr);
    Timeline timeline;
    plugin->setPlayHead(&timeline);
    plugin->prepareToPlay(rate, blockSize);
    const juce::int64 start = 48000;
    captureFromTimeline(*plugin, timeline, test_signals::voice((size_t)(2 * rate), rate), start);
    ASSERT_TRUE(waitUntilTheTakePlays(*plugin, timeline, start + 48000));

    // What one stretch in the middle of the take sounds like, after a settling stretch.
    const auto listen = [&] { return playSilently(*plugin, timeline, start + 48000, 4096, 24576); };
    const auto differs = [](const std::vector<float>& a, const std::vector<float>& b)
    {
        // Written as a negated comparison so that a NaN, for which <= is false, counts as a
        // difference.
        for (size_t i = 0; i < a.size(); ++i)
            if (!(std::abs(a[i] - b[i]) <= 1e-5f))
                return true;
        return false;
    };
    const std::vector<float> before = listen();
    // Two listens from the same position must agree within 1e-5; otherwise a later difference
    // would not prove that the renders changed.
    ASSERT_FALSE(differs(listen(), before)); // steady while nothing changes

    // 5 cm: the proximity EQ changes the voiced render.
    const auto changedAt = std::chrono::steady_clock::now();
    // 5 cm is 3 / 28, about 0.107, on the normalised scale.
    plugin->getParameters()[distanceParameter]->setValueNotifyingHost((5.0f - 2.0f) / 28.0f);
    processAt(*plugin, timeline, nullptr, 0); // hands the parameter over
    std::vector<float> heard = listen();
    // Listens again and again until the sound changes, giving up 30 s after the parameter moved.
    while (!differs(heard, before) && std::chrono::steady_clock::now() < changedAt + std::chrono::seconds(30))
        heard = listen();
    const double firstChange =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - changedAt).count();
    ASSERT_TRUE(differs(heard, before));
    // The time is taken after the listen that heard the change, so it is never shorter than the
    // real delay. A value under 0.4 s would mean that the rebuild did not wait for the distance to
    // settle.
    EXPECT_GE(firstChange, 0.4);

    // It settles on the new renders and stays there: one rebuild.
    std::vector<float> settled = heard;
    auto lastChange = std::chrono::steady_clock::now();
    // Ends once 1.5 s pass without a change. Each change restarts that wait and becomes the new
    // sound to compare with.
    while (std::chrono::steady_clock::now() < lastChange + std::chrono::milliseconds(1500))
    {
        heard = listen();
        if (differs(heard, settled))
        {
            settled = heard;
            lastChange = std::chrono::steady_clock::now();
        }
        // Stops renders that keep changing from holding the loop for ever.
        ASSERT_LT(std::chrono::duration<double>(lastChange - changedAt).count(), 30.0);
    }
    // Rules out a change that was only passing and fell back to the old sound.
    EXPECT_TRUE(differs(settled, before));
    EXPECT_LT(maxAbs(settled, 0, settled.size()), 4.0);
}
