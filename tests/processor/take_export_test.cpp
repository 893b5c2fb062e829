/*
 * Checks how the current take is exported to a WAV file: which mix of its renders is written, how
 * the file is named, when an earlier file is reused and what a failed export leaves behind. A test
 * publishes a take to a new processor, calls exportTakeToWav and reads the file at the returned
 * path back from disk; an empty path means that nothing was written. The cache key, path and take
 * held by the processor are inspected too, because a repeated export depends on them.
 */
#include "take_io_test_helpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

namespace
{
// One step of the 24-bit scale, whose largest value is 2^23 - 1; a sample may be off by that much
// after the round trip.
constexpr double quantum = 1.0 / 8388607.0;

// The four renders are ramps with different end points, so a mix of the wrong pair shows in the
// samples. 4410 samples at 44100 Hz are 0.1 s.
std::unique_ptr<Take> makeRenderedTake(const juce::String& name = {})
{
    auto take = std::make_unique<Take>();
    take->restored = ramp(4410, -0.5f, 0.5f);
    take->voiced = ramp(4410, 0.25f, -0.25f);
    take->finished = ramp(4410, 0.75f, 0.0f);
    take->voicedFinished = ramp(4410, -0.75f, 0.125f);
    take->sampleRate = 44100.0;
    take->name = name;
    return take;
}

struct WavFile
{
    double sampleRate = 0.0;
    unsigned channels = 0;
    unsigned bits = 0;
    std::vector<float> samples;
};

// A file that cannot be read gives the zeroed defaults instead of a failure, so callers have to
// check the sample count or the format.
WavFile readWav(const juce::String& path)
{
    WavFile wav;
    juce::WavAudioFormat format;
    // The stream is released to the reader, which owns it from then on; the `true` has it deleted
    // if no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(juce::File(path).createInputStream().release(), true));
    if (reader == nullptr)
        return wav;
    wav.sampleRate = reader->sampleRate;
    wav.channels = reader->numChannels;
    wav.bits = reader->bitsPerSample;
    wav.samples.resize(size_t(reader->lengthInSamples));
    // The pointer is taken after the resize, which may move the samples. With one entry in the
    // array, only the first channel is read.
    float* channels[] = {wav.samples.data()};
    reader->read(channels, 1, 0, int(reader->lengthInSamples));
    return wav;
}

int exportedFileCount()
{
    // Only files directly in the folder count, and a missing folder counts as none.
    return exportFolder().getNumberOfChildFiles(juce::File::findFiles, "*.wav");
}

class TakeExport : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        privateHome();
        // File counts and the check that no folder exists rely on this clean start. It also
        // removes a plain file standing at the folder's path.
        exportFolder().deleteRecursively();
        processor = makeQuietProcessor();
    }

    std::unique_ptr<MirelaneProcessor> processor;
};
} // namespace

TEST_F(TakeExport, NothingToExportGivesTheEmptyString)
{
    EXPECT_EQ(processor->exportTakeToWav(), juce::String());
    // With no take the export must stop before it creates its folder.
    EXPECT_FALSE(exportFolder().exists());
}

TEST_F(TakeExport, WritesTheRenderMixOfMicAndFinishAsTwentyFourBitMonoAtTheTakeRate)
{
    struct Case
    {
        bool mic;
        float finish;
        // `a` is the render heard at finish 0 and `b` the one at finish 1; "mic" chooses the pair.
        const std::vector<float> Take::*a;
        const std::vector<float> Take::*b;
    };
    const Case cases[] = {
        {true, 0.0f, &Take::voiced, &Take::voicedFinished},
        {true, 1.0f, &Take::voiced, &Take::voicedFinished},
        {false, 0.0f, &Take::restored, &Take::finished},
        {false, 1.0f, &Take::restored, &Take::finished},
        {true, 0.25f, &Take::voiced, &Take::voicedFinished},
        {false, 0.7f, &Take::restored, &Take::finished},
    };
    // The take stays the same for all cases, so a file wrongly reused from the previous settings
    // fails the checks on samples or key.
    const Take* take = publishReadyTake(*processor, makeRenderedTake());

    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.mic ? "mic on, finish " : "mic off, finish ") + juce::String(c.finish));
        setPlainValue(*processor, "mic", c.mic ? 1.0f : 0.0f);
        setPlainValue(*processor, "finish", c.finish);
        const juce::String path = processor->exportTakeToWav();
        ASSERT_TRUE(juce::File(path).existsAsFile());
        EXPECT_EQ(juce::File(path).getParentDirectory(), exportFolder());

        const WavFile wav = readWav(path);
        EXPECT_EQ(wav.sampleRate, 44100.0);
        EXPECT_EQ(wav.channels, 1u);
        EXPECT_EQ(wav.bits, 24u);
        // Read back from the parameter instead of the table, since the parameter may hold a
        // slightly rounded value.
        const float g = plainValue(*processor, "finish");
        const auto& a = (*take).*(c.a);
        const auto& b = (*take).*(c.b);
        ASSERT_EQ(wav.samples.size(), a.size());
        // At finish 0.25, samples of 0.25 in `a` and -0.75 in `b` mix to 0.25 * -0.75 + 0.75 *
        // 0.25 = 0.
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR(wav.samples[i], g * b[i] + (1.0f - g) * a[i], quantum) << i;
        // The key is "v" or "p" for mic on or off, finish to three decimals, and "f" when the take
        // has its renders, as in "v0.250f".
        EXPECT_EQ(processor->exportCacheKey,
                  juce::String(c.mic ? "v" : "p") + juce::String(double(c.finish), 3) + "f");
    }
}

TEST_F(TakeExport, ATakeWithoutRendersExportsItsRestoredRenderWhateverFinishSays)
{
    auto take = makeRenderedTake();
    take->voiced.clear();
    take->finished.clear();
    take->voicedFinished.clear();
    const auto restored = take->restored;
    publishReadyTake(*processor, std::move(take));
    setPlainValue(*processor, "finish", 0.9f);

    const WavFile wav = readWav(processor->exportTakeToWav());
    ASSERT_EQ(wav.samples.size(), restored.size());
    for (size_t i = 0; i < restored.size(); ++i)
        ASSERT_NEAR(wav.samples[i], restored[i], quantum);
    // Finish is 0.9 here, yet the key says 0.000 and lacks the "f": without renders the setting
    // has no influence, so it must not tell files apart either.
    EXPECT_EQ(processor->exportCacheKey, "v0.000");

    setPlainValue(*processor, "mic", 0.0f);
    processor->exportTakeToWav();
    EXPECT_EQ(processor->exportCacheKey, "p0.000");
}

TEST_F(TakeExport, FileNameIsTakeNameThenMirelaneThenTheLocalTime)
{
    for (const juce::String& name : {juce::String("Demo vocal"), juce::String()})
    {
        SCOPED_TRACE(name);
        publishReadyTake(*processor, makeRenderedTake(name));
        const auto before = juce::Time::getCurrentTime();
        const juce::File file(processor->exportTakeToWav());
        const auto after = juce::Time::getCurrentTime();

        const juce::String prefix = name.isEmpty() ? "mirelane " : name + " mirelane ";
        bool matchesAMoment = false;
        // The clock may pass into the next second during the export, so each whole second between
        // the two readings is tried: from 10.9 s to 11.1 s, those are 10 and 11.
        for (auto t = before.toMilliseconds() / 1000; t <= after.toMilliseconds() / 1000; ++t)
            matchesAMoment |=
                file.getFileName() == prefix + juce::Time(t * 1000).formatted("%Y-%m-%d %H.%M.%S") + ".wav";
        EXPECT_TRUE(matchesAMoment) << file.getFileName();
    }
}

TEST_F(TakeExport, SameTakeAndSettingsReuseTheFileUntilItIsDeleted)
{
    publishReadyTake(*processor, makeRenderedTake());
    setPlainValue(*processor, "finish", 0.5f);
    const juce::String first = processor->exportTakeToWav();
    ASSERT_TRUE(juce::File(first).existsAsFile());
    const auto written = juce::File(first).getLastModificationTime();

    EXPECT_EQ(processor->exportTakeToWav(), first);
    EXPECT_EQ(exportedFileCount(), 1);
    EXPECT_EQ(juce::File(first).getLastModificationTime(), written);

    // Raw values that agree to three decimals share the file; the next thousandth does not.
    processor->finishValue->store(0.5004f);
    // The value is stored directly, past the parameter and its rounding. 0.5004 and 0.4996 both
    // appear as "0.500" in the key.
    EXPECT_EQ(processor->exportTakeToWav(), first);
    processor->finishValue->store(0.4996f);
    EXPECT_EQ(processor->exportTakeToWav(), first);
    EXPECT_EQ(exportedFileCount(), 1);
    // Back to the first setting, so that the deleted file is the only reason for the next export
    // to write.
    processor->finishValue->store(0.5f);

    ASSERT_TRUE(juce::File(first).deleteFile());
    const juce::String rewritten = processor->exportTakeToWav();
    EXPECT_TRUE(juce::File(rewritten).existsAsFile());
    EXPECT_EQ(exportedFileCount(), 1);
    EXPECT_EQ(readWav(rewritten).samples.size(), 4410u);

    // A new take always writes, even with the same settings.
    publishReadyTake(*processor, makeRenderedTake());
    // The settings would give the same key as before, so the cache has to compare the take as
    // well.
    const juce::String forNewTake = processor->exportTakeToWav();
    EXPECT_NE(forNewTake, rewritten);
    EXPECT_EQ(exportedFileCount(), 2);
}

TEST_F(TakeExport, AnExistingFileOfTheSameNameIsLeftAloneAndANewNameIsChosen)
{
    // Occupy every name the export could pick in the next few seconds.
    exportFolder().createDirectory();
    const juce::String old = "an earlier export that a host may still be playing";
    const auto now = juce::Time::getCurrentTime().toMilliseconds() / 1000;
    juce::Array<juce::File> occupied;
    // The loop covers five seconds of names. An export that starts later than that would meet no
    // collision, and the " (2)" check would fail.
    for (juce::int64 t = now; t < now + 5; ++t)
    {
        const juce::File file = exportFolder().getChildFile(
            "Demo vocal mirelane " + juce::Time(t * 1000).formatted("%Y-%m-%d %H.%M.%S") + ".wav");
        ASSERT_TRUE(file.replaceWithText(old));
        occupied.add(file);
    }

    publishReadyTake(*processor, makeRenderedTake("Demo vocal"));
    const juce::File exported(processor->exportTakeToWav());
    ASSERT_TRUE(exported.existsAsFile());
    EXPECT_FALSE(occupied.contains(exported));
    EXPECT_TRUE(exported.getFileName().endsWith(" (2).wav")) << exported.getFileName();
    EXPECT_EQ(readWav(exported.getFullPathName()).samples.size(), 4410u);
    for (const auto& file : occupied)
        EXPECT_EQ(file.loadFileAsString(), old);
}

TEST_F(TakeExport, AFolderThatCannotBeWrittenGivesTheEmptyStringAndCachesNothing)
{
    // A plain file where the export folder should be.
    exportFolder().getParentDirectory().createDirectory();
    ASSERT_TRUE(exportFolder().replaceWithText("in the way"));
    publishReadyTake(*processor, makeRenderedTake());
    EXPECT_EQ(processor->exportTakeToWav(), juce::String());
    // Had the failure been cached, a later call could return a path that was never written.
    EXPECT_EQ(processor->exportCacheTake, nullptr);
    EXPECT_TRUE(processor->exportCachePath.isEmpty());
    exportFolder().deleteFile();
}
