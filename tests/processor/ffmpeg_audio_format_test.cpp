/*
 * Runs FfmpegAudioFormat over byte blocks held in memory and checks the reader it returns.
 * fixtureBytes loads a tone, a test may cut or overwrite the bytes, and openBytes turns them into
 * a reader or null, null being the refusal. The number given to the constructor is a limit in
 * seconds that caps lengthInSamples, so the tests check lengths against it as well as content.
 * EndlessStream replaces the memory stream where the input itself must never run out.
 */
#include "processor/ffmpeg_audio_format.h"
#include "test_audio_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace
{
juce::MemoryBlock fixtureBytes(const juce::String& name)
{
    juce::MemoryBlock bytes;
    fixture(name).loadFileAsData(bytes);
    return bytes;
}

// The stream keeps its own copy of the bytes, so the reader may outlive the block passed in. The
// raw stream is handed over with the flag that deletes it if opening fails, so nothing is left to
// free when null comes back.
std::unique_ptr<juce::AudioFormatReader> openBytes(FfmpegAudioFormat& format, const juce::MemoryBlock& bytes)
{
    return std::unique_ptr<juce::AudioFormatReader>(
        format.createReaderFor(new juce::MemoryInputStream(bytes, true), true));
}
} // namespace

TEST(FfmpegAudioFormat, DecodesEachContainerChannelByChannel)
{
    for (const char* name : {"tone.m4a", "tone.aac", "tone.caf"})
    {
        SCOPED_TRACE(name);
        FfmpegAudioFormat format(180.0);
        auto reader = openBytes(format, fixtureBytes(name));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->sampleRate, 44100.0);
        ASSERT_EQ(reader->numChannels, 2u);
        // Encoder padding may move the length either way, so anything from 41028 to 47172 samples
        // passes.
        EXPECT_NEAR(double(reader->lengthInSamples), 44100.0, 3072.0);

        const int n = int(reader->lengthInSamples);
        juce::AudioBuffer<float> buffer(2, n);
        ASSERT_TRUE(reader->read(&buffer, 0, n, 0, true, true));
        // The left channel holds a 0.5 sine and the right is silent, so swapped channels fail both
        // checks, and a mixdown would show 0.25 on the left.
        EXPECT_NEAR(toneAmplitude(buffer.getReadPointer(0), size_t(n), 44100.0), 0.5, 0.02);
        EXPECT_LT(buffer.getMagnitude(1, 0, n), 0.01f);
    }
}

TEST(FfmpegAudioFormat, StopsAtTheDecodeBoundAndPadsReadsPastTheEnd)
{
    FfmpegAudioFormat format(0.25);
    auto reader = openBytes(format, fixtureBytes("tone.caf"));
    ASSERT_NE(reader, nullptr);
    // 0.25 s at 44100 Hz is 11025 samples, although the tone itself lasts about a second.
    EXPECT_EQ(reader->lengthInSamples, 11025);

    juce::AudioBuffer<float> buffer(2, 2000);
    buffer.clear();
    // A marker in the last slot: the read has to write zeros past the end, because leaving the
    // buffer untouched would keep the 7 and fail the final check.
    buffer.setSample(0, 1999, 7.0f);
    // Starting at 10025 leaves 1000 samples before the bound at 11025, so the first half of the
    // buffer is tone and the second half is padding.
    ASSERT_TRUE(reader->read(&buffer, 0, 2000, 10025, true, true));
    EXPECT_GT(buffer.getMagnitude(0, 0, 1000), 0.1f);
    EXPECT_EQ(buffer.getMagnitude(0, 1000, 1000), 0.0f);
}

TEST(FfmpegAudioFormat, HostileInputFailsCleanly)
{
    const auto m4a = fixtureBytes("tone.m4a");
    const auto caf = fixtureBytes("tone.caf");
    ASSERT_GT(m4a.getSize(), 1000u);

    struct Case
    {
        const char* label;
        juce::MemoryBlock bytes;
        bool mustFail;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", juce::MemoryBlock(), true});
    {
        juce::MemoryBlock noise(65536);
        std::mt19937 random(7);
        for (size_t i = 0; i < noise.getSize(); ++i)
            noise[i] = char(random());
        cases.push_back({"noise", noise, true});
    }
    cases.push_back({"m4a header only", juce::MemoryBlock(m4a.getData(), 64), true});
    cases.push_back({"caf header only", juce::MemoryBlock(caf.getData(), 64), true});
    {
        // A playlist probes as HLS, which would go on to open the files it names.
        const juce::String playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                      fixture("tone.aac").getFullPathName() + "\n#EXT-X-ENDLIST\n";
        // The playlist names an existing fixture by its full path, so a null reader can't be
        // explained by a missing file.
        cases.push_back(
            {"playlist", juce::MemoryBlock(playlist.toRawUTF8(), playlist.getNumBytesAsUTF8()), true});
    }
    {
        // Sample tables intact, audio data overwritten.
        juce::MemoryBlock damaged(m4a);
        for (size_t i = damaged.getSize() / 3; i < damaged.getSize(); ++i)
            damaged[i] = char(0xff);
        cases.push_back({"m4a with garbage payload", damaged, false});
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        FfmpegAudioFormat format(180.0);
        auto reader = openBytes(format, c.bytes);
        // Cases without mustFail may go either way, and a reader that does appear has to pass the
        // checks below.
        if (c.mustFail)
        {
            EXPECT_EQ(reader, nullptr);
        }
        if (reader != nullptr)
        {
            // A reader over damaged data may exist only if it holds sane, bounded audio.
            EXPECT_LE(reader->lengthInSamples, juce::int64(180 * 44100));
            juce::AudioBuffer<float> buffer(int(reader->numChannels), 256);
            EXPECT_TRUE(reader->read(&buffer, 0, 256, 0, true, true));
        }
    }

    // Cut short anywhere, the file either opens with a shorter take or not at all.
    for (size_t cut : {size_t(200), m4a.getSize() / 2, m4a.getSize() - 10})
    {
        FfmpegAudioFormat format(180.0);
        auto reader = openBytes(format, juce::MemoryBlock(m4a.getData(), cut));
        if (reader != nullptr)
        {
            EXPECT_LE(reader->lengthInSamples, juce::int64(44100 + 3072));
        }
    }
}

TEST(FfmpegAudioFormat, ClaimsOnlyItsOwnExtensions)
{
    FfmpegAudioFormat format(180.0);
    EXPECT_TRUE(format.canHandleFile(juce::File("/x/a.M4A")));
    EXPECT_TRUE(format.canHandleFile(juce::File("/x/a.aac")));
    EXPECT_TRUE(format.canHandleFile(juce::File("/x/a.caf")));
    EXPECT_FALSE(format.canHandleFile(juce::File("/x/a.wav")));
    // The format is read-only: asking for a writer gives null.
    EXPECT_EQ(format.createWriterFor(nullptr, 48000.0, 1u, 24, {}, 0), nullptr);
}

namespace
{
// The start of a real file, then zeros without end.
class EndlessStream : public juce::InputStream
{
  public:
    explicit EndlessStream(juce::MemoryBlock start) : head(std::move(start)) {}
    juce::int64 getTotalLength() override { return juce::int64(head.getSize()); }
    bool isExhausted() override { return false; }
    // Fills the whole request every time, with zeros once position passes the head, and so never
    // signals an end. getTotalLength still reports the head's size, so the two disagree.
    int read(void* dest, int bytes) override
    {
        auto* out = static_cast<char*>(dest);
        for (int i = 0; i < bytes; ++i, ++position)
            out[i] = position < juce::int64(head.getSize()) ? head[size_t(position)] : 0;
        return bytes;
    }
    juce::int64 getPosition() override { return position; }
    bool setPosition(juce::int64 p) override
    {
        position = p;
        return true;
    }

  private:
    juce::MemoryBlock head;
    juce::int64 position = 0;
};
} // namespace

TEST(FfmpegAudioFormat, ReadingStopsOnAStreamWithoutEnd)
{
    const auto aac = fixtureBytes("tone.aac");
    FfmpegAudioFormat format(180.0);
    // Returning from this call at all is the main check. Half of the one-second tone is real data,
    // so a reader may not claim more than the full 44100 samples.
    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(new EndlessStream(juce::MemoryBlock(aac.getData(), aac.getSize() / 2)), true));
    if (reader != nullptr)
    {
        EXPECT_LE(reader->lengthInSamples, juce::int64(44100));
    }
}
