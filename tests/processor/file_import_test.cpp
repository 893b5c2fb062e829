/*
 * Drives importAudioFile with good, damaged and refused files and checks what it leaves in the
 * processor. A successful import fills the slot (importSamples, importSampleRate, importStart,
 * importName), raises importPending and moves takeState to captured. A file that can't be read
 * moves takeState to failed and sets failureMessage, while a refusal because of the current state
 * changes nothing. Since captured itself refuses the next import, tests that import repeatedly on
 * one processor reset takeState first.
 */
#include "take_io_test_helpers.h"
#include "test_audio_helpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
juce::File dropFolder()
{
    auto folder = privateHome().getChildFile("drops");
    folder.createDirectory();
    return folder;
}

void writeWav(const juce::File& file, double rate, const std::vector<std::vector<float>>& channels, int bits)
{
    // An output stream opened on an existing JUCE file starts at its end, so an older file of the
    // same name would otherwise stay in front of the new data.
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();
    ASSERT_NE(stream, nullptr);
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, unsigned(channels.size()), bits, {}, 0));
    ASSERT_NE(writer, nullptr);
    // The writer owns the stream once it has been created. Releasing only after the null check
    // means a failed creation still frees the stream here, and a successful one doesn't free it
    // twice.
    stream.release();
    std::vector<const float*> pointers;
    for (const auto& c : channels)
        pointers.push_back(c.data());
    // The first channel's length is used for all of them, so the channels must be equally long. A
    // failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(writer->writeFromFloatArrays(pointers.data(), int(pointers.size()), int(channels[0].size())));
}

juce::File writeBytes(const juce::String& name, const juce::MemoryBlock& bytes)
{
    const auto file = dropFolder().getChildFile(name);
    EXPECT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
    return file;
}

// A canonical PCM WAV header with the given fields, followed by a few bytes of data.
juce::MemoryBlock wavHeader(int channels, juce::uint32 rate, juce::uint32 dataBytes)
{
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    // The RIFF size always matches the 64 bytes really written, 36 + 64 = 100, while dataBytes is
    // written as claimed and may be far larger.
    out.writeInt(36 + 64);
    out.write("WAVEfmt ", 8);
    out.writeInt(16);
    out.writeShort(1);
    out.writeShort(short(channels));
    out.writeInt(int(rate));
    // The product is taken in unsigned 32-bit arithmetic and wraps instead of overflowing: a rate
    // of 0xffffffff with one channel gives 0xfffffffe.
    out.writeInt(int(rate * juce::uint32(channels) * 2));
    out.writeShort(short(channels * 2));
    out.writeShort(16);
    out.write("data", 4);
    out.writeInt(int(dataBytes));
    for (int i = 0; i < 64; ++i)
        out.writeByte(char(i));
    return out.getMemoryBlock();
}

class FileImport : public ::testing::Test
{
  protected:
    void SetUp() override { processor = makeQuietProcessor(); }
    std::unique_ptr<MirelaneProcessor> processor;
};
} // namespace

// Every extension the editor accepts decodes: the fixtures hold a 0.5 sine on the left and
// silence on the right, so the mono mean is a 0.25 sine.
TEST_F(FileImport, EveryAcceptedExtensionDecodesToTheChannelMean)
{
    const juce::StringArray extensions =
        juce::StringArray::fromTokens("wav;aif;aiff;flac;mp3;m4a;caf;aac;ogg", ";", "");
    for (const auto& extension : extensions)
    {
        SCOPED_TRACE(extension);
        // The previous pass left the state at captured, which would refuse this import.
        processor->takeState.store(TakeState::ready);
        // A recognisable block position, which the import has to copy into importStart.
        processor->blockPosition.store(123456);
        const juce::File file = fixture("tone." + extension);
        ASSERT_TRUE(file.existsAsFile());

        ASSERT_TRUE(processor->importAudioFile(file));
        EXPECT_EQ(processor->takeState.load(), TakeState::captured);
        EXPECT_TRUE(processor->importPending.load());
        EXPECT_EQ(processor->restoreProgress.load(), 0.0f);
        EXPECT_EQ(processor->importSampleRate, 44100.0);
        EXPECT_EQ(processor->importStart, 123456);
        EXPECT_EQ(processor->importName, "tone");
        // These formats must give the exact sample count. The others may differ by encoder padding
        // and get a wider amplitude tolerance.
        const bool lossless = juce::StringArray{"wav", "aif", "aiff", "flac", "caf"}.contains(extension);
        if (lossless)
            EXPECT_EQ(processor->importSamples.size(), 44100u);
        else
            EXPECT_NEAR(double(processor->importSamples.size()), 44100.0, 3072.0);
        EXPECT_NEAR(toneAmplitude(processor->importSamples.data(), processor->importSamples.size(), 44100.0),
                    0.25, lossless ? 0.001 : 0.01);
        // Cleared so that the check in the next pass proves that pass raised it.
        processor->importPending.store(false);
    }
}

TEST_F(FileImport, StereoBecomesHalfLeftPlusHalfRightPerSample)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> left(5000), right(5000);
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = uniform(random);
        right[i] = uniform(random);
    }
    const auto file = dropFolder().getChildFile("stereo take.wav");
    // JUCE writes 32-bit WAV as floating point, so the random samples reach the file unrounded and
    // can be compared exactly.
    writeWav(file, 96000.0, {left, right}, 32);

    ASSERT_TRUE(processor->importAudioFile(file));
    ASSERT_EQ(processor->importSamples.size(), left.size());
    for (size_t i = 0; i < left.size(); ++i)
    {
        // Built in float, halving each channel before adding, because the comparison allows no
        // error. Left 0.5 and right -0.25 give 0.25 - 0.125 = 0.125.
        float expected = 0.0f;
        expected += left[i] / 2.0f;
        expected += right[i] / 2.0f;
        ASSERT_EQ(processor->importSamples[i], expected) << i;
    }
    EXPECT_EQ(processor->importSampleRate, 96000.0);
    EXPECT_EQ(processor->importName, "stereo take");
}

TEST_F(FileImport, ATenMinuteFileIsCutToItsFirstThreeMinutes)
{
    const double rate = 8000.0;
    // 600 s at 8000 Hz is 4,800,000 samples, of which the first 180 s, 1,440,000 samples, should
    // remain.
    std::vector<float> samples(size_t(rate * 600));
    // A sawtooth of period 2000 running from -1000/1024 to 999/1024, so it never clips. Each step
    // of 1/1024 is 32 steps of the 16-bit scale.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(int(i % 2000) - 1000) / 1024.0f;
    const auto file = dropFolder().getChildFile("long.wav");
    writeWav(file, rate, {samples}, 16);

    ASSERT_TRUE(processor->importAudioFile(file));
    ASSERT_EQ(processor->importSamples.size(), size_t(rate * 180));
    // Checks the start, both sides of the first sawtooth jump and the last kept sample, 4,800,000
    // / 10 * 3 - 1 = 1,439,999. A cut taken from elsewhere in the file would have to match the
    // sawtooth's phase to pass.
    for (size_t i : {size_t(0), size_t(1999), size_t(2000), samples.size() / 10 * 3 - 1})
        EXPECT_NEAR(processor->importSamples[i], samples[i], 1.0 / 32768.0) << i;
}

TEST_F(FileImport, UnreadableFilesFailWithTheirName)
{
    std::mt19937 random(9);
    juce::MemoryBlock noise(20000);
    for (size_t i = 0; i < noise.getSize(); ++i)
        noise[i] = char(random());
    juce::MemoryBlock brokenWav;
    // The length is given because the literal contains zero bytes: 4 for RIFF, 4 for the size, 4
    // for WAVE and 12 of junk make 24. No fmt chunk follows, only junk and noise.
    brokenWav.append("RIFF\x10\x00\x00\x00WAVEjunkjunkjunk", 24);
    brokenWav.append(noise.getData(), 500);
    juce::MemoryBlock aiff;
    fixture("tone.aiff").loadFileAsData(aiff);

    // Most entries carry an accepted extension, so it is their content that has to be rejected.
    // The generated headers are well formed but claim impossible values: the thousand-channel one
    // promises 0x7ffffff0 bytes and holds 64. notes.txt has an extension outside the accepted
    // list.
    const std::vector<std::pair<juce::String, juce::MemoryBlock>> files = {
        {"broken.wav", brokenWav},
        {"empty.mp3", {}},
        {"noise.flac", noise},
        {"noise.ogg", noise},
        {"noise.m4a", noise},
        {"noise.caf", noise},
        {"noise.aac", noise},
        {"cut.aiff", juce::MemoryBlock(aiff.getData(), 20)},
        {"absurd rate.wav", wavHeader(1, 0xffffffffu, 64)},
        {"zero rate.wav", wavHeader(1, 0, 64)},
        {"thousand channels.wav", wavHeader(1000, 44100, 0x7ffffff0u)},
        {"notes.txt", juce::MemoryBlock("just text", 9)},
    };
    for (const auto& [name, bytes] : files)
    {
        SCOPED_TRACE(name);
        // Back to idle, since a failed state left by the previous file would satisfy the check
        // below by itself.
        processor->takeState.store(TakeState::idle);
        const auto file = writeBytes(name, bytes);
        EXPECT_FALSE(processor->importAudioFile(file));
        EXPECT_EQ(processor->takeState.load(), TakeState::failed);
        EXPECT_EQ(processor->failureMessage, "can't read " + name);
        EXPECT_FALSE(processor->importPending.load());
    }

    processor->takeState.store(TakeState::idle);
    EXPECT_FALSE(processor->importAudioFile(dropFolder().getChildFile("missing.wav")));
    EXPECT_EQ(processor->failureMessage, "can't read missing.wav");
}

TEST_F(FileImport, ADamagedFileLeavesTheCurrentTakeAndTheSlotAlone)
{
    ASSERT_TRUE(processor->importAudioFile(fixture("tone.wav")));
    processor->importPending.store(false);
    // A full copy of the samples, so a partial overwrite by the failed import would show up too.
    const auto slot = processor->importSamples;
    auto take = std::make_unique<Take>();
    take->restored.assign(10, 0.1f);
    // The processor takes ownership. The raw pointer is kept to show later that the very same take
    // is still current, not an equal replacement.
    const Take* current = publishReadyTake(*processor, std::move(take));

    EXPECT_FALSE(processor->importAudioFile(writeBytes("broken.wav", juce::MemoryBlock("RIFF", 4))));
    EXPECT_EQ(processor->currentTake.load(), current);
    EXPECT_EQ(processor->importSamples, slot);
    EXPECT_EQ(processor->importName, "tone");
}

TEST_F(FileImport, RefusedWhileCapturingRestoringOrArmed)
{
    struct Case
    {
        const char* label;
        int state;
        bool captureOn;
        bool spent;
        bool refused;
    };
    // Armed means that capture is on and not yet spent, and it blocks an import even when a take
    // is ready. Once captureSpent is set, capture being on no longer matters, and a failed state
    // doesn't block another try.
    const Case cases[] = {
        {"capturing", TakeState::capturing, false, false, true},
        {"captured", TakeState::captured, false, false, true},
        {"armed", TakeState::idle, true, false, true},
        {"armed while ready", TakeState::ready, true, false, true},
        {"capture on but spent", TakeState::ready, true, true, false},
        {"failed", TakeState::failed, false, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        auto p = makeQuietProcessor();
        p->takeState.store(c.state);
        setPlainValue(*p, "capture", c.captureOn ? 1.0f : 0.0f);
        p->captureSpent.store(c.spent);
        // A marker message: a refusal has to leave it alone, unlike a failed read.
        p->failureMessage = "earlier";

        if (c.refused)
        {
            // The missing file is refused just as silently as the good one, which shows that the
            // state is checked before the file. Otherwise its message would become "can't read
            // missing.wav".
            for (const char* name : {"tone.flac", "missing.wav"})
            {
                EXPECT_FALSE(p->importAudioFile(fixture(name)));
                EXPECT_EQ(p->takeState.load(), c.state);
                EXPECT_EQ(p->failureMessage, "earlier");
                EXPECT_TRUE(p->importSamples.empty());
                EXPECT_FALSE(p->importPending.load());
            }
        }
        else
        {
            EXPECT_TRUE(p->importAudioFile(fixture("tone.flac")));
            EXPECT_EQ(p->takeState.load(), TakeState::captured);
        }
    }
}

// Integer samples arrive as exact fractions of their own full scale (k / 2^(bits-1)), whatever
// the container: the scale takes have always been read with.
TEST_F(FileImport, IntegerSamplesArriveAsExactFractionsOfFullScale)
{
    struct Case
    {
        const char* extension;
        int bits;
    };
    const Case cases[] = {{"wav", 8}, {"wav", 16}, {"wav", 24}, {"aiff", 16}, {"aiff", 24}, {"flac", 16}, {"flac", 24}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.extension) + " " + juce::String(c.bits));
        // For 16 bits this is 32768, and m below is 16383, so the largest test value is
        // 16383/32768, just under one half. The other large values are 5461 and -2340.
        const double fullScale = std::ldexp(1.0, c.bits - 1);
        const long m = (1L << (c.bits - 2)) - 1; // below half scale, so the writer's rounding keeps k
        const std::vector<long> ks = {0, 1, -1, 2, -3, m, -m, m / 3, -(m / 7)};
        std::vector<float> samples;
        // Even at 24 bits k stays below 2^22 and the divisor is a power of two, so the conversion
        // to float loses nothing.
        for (long k : ks)
            samples.push_back(float(double(k) / fullScale));

        std::unique_ptr<juce::AudioFormat> format;
        if (juce::String(c.extension) == "wav")
            format = std::make_unique<juce::WavAudioFormat>();
        else if (juce::String(c.extension) == "aiff")
            format = std::make_unique<juce::AiffAudioFormat>();
        else
            format = std::make_unique<juce::FlacAudioFormat>();
        const auto file = dropFolder().getChildFile("grid." + juce::String(c.extension));
        file.deleteFile();
        {
            // This scope destroys the writer, and with it the stream, before the import, so the
            // header and the last samples are in the file when it is read.
            auto stream = file.createOutputStream();
            ASSERT_NE(stream, nullptr);
            std::unique_ptr<juce::AudioFormatWriter> writer(
                format->createWriterFor(stream.get(), 44100.0, 1, c.bits, {}, 0));
            ASSERT_NE(writer, nullptr);
            stream.release();
            const float* channels[] = {samples.data()};
            ASSERT_TRUE(writer->writeFromFloatArrays(channels, 1, int(samples.size())));
        }

        processor->takeState.store(TakeState::idle);
        ASSERT_TRUE(processor->importAudioFile(file));
        ASSERT_EQ(processor->importSamples.size(), ks.size());
        // Both sides are exact in double, so plain equality holds. A reader scaling by 2^(bits-1)
        // - 1 would already fail at k = 1.
        for (size_t i = 0; i < ks.size(); ++i)
            EXPECT_EQ(double(processor->importSamples[i]), double(ks[i]) / fullScale) << ks[i];
        processor->importPending.store(false);
    }
}
