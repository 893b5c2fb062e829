// Faults of the file system around the export and the import: a music folder that can't be
// written or runs full, a dropped file that is cut short or deleted while it is read. Each
// gives its plain failure, leaves nothing half-written, and the current take and the processor
// carry on as before.
#include "callback_test_helpers.h"
#include "processor/outside_audio.h"
#include "take_io_test_helpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>

namespace
{
// Root ignores file permissions: while this lives, the calling thread does not (the other
// threads keep their rights, and the thread gets them back at the end).
class WithoutPermissionOverride
{
  public:
    WithoutPermissionOverride()
    {
        if (geteuid() != 0)
            return;
        header.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        dropped = syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutPermissionOverride()
    {
        if (dropped)
            syscall(SYS_capset, &header, saved);
    }
    bool effective() const { return geteuid() != 0 || dropped; }

  private:
    __user_cap_header_struct header{};
    __user_cap_data_struct saved[2]{};
    bool dropped = false;
};

// A disk that fills up after `bytes` more bytes of any file this process writes.
class FileSizeLimit
{
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        previousHandler = signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous);
        signal(SIGXFSZ, previousHandler);
    }
    bool effective() const { return active; }

  private:
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
    bool active = false;
};

std::unique_ptr<Take> makeLongRenderedTake()
{
    auto take = std::make_unique<Take>();
    const size_t n = 48000 * 4; // far more than the limits below let through
    take->restored = ramp(n, -0.5f, 0.5f);
    take->voiced = ramp(n, 0.25f, -0.25f);
    take->finished = ramp(n, 0.75f, 0.0f);
    take->voicedFinished = ramp(n, -0.75f, 0.125f);
    take->sampleRate = 48000.0;
    take->name = "fault";
    return take;
}

int filesIn(const juce::File& folder)
{
    return folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*") +
           folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories, ".*");
}

// The processor still plays its take and its output is finite.
void expectStillWorking(MirelaneProcessor& processor, const Take* take)
{
    EXPECT_EQ(processor.currentTake.load(), take);
    processor.takeState.store(TakeState::ready);
    ScriptedPlayHead head;
    head.samplePosition = take->timelineStart;
    processor.setPlayHead(&head);
    processor.prepareToPlay(take->sampleRate, 512);
    juce::MidiBuffer midi;
    bool heard = false;
    for (int block = 0; block < 8; ++block)
    {
        auto buffer = makeTestInput(2, 512, block * 512);
        processor.processBlock(buffer, midi);
        head.samplePosition += 512;
        heard |= processor.takeAudible.load();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                ASSERT_TRUE(std::isfinite(buffer.getSample(ch, i)));
    }
    EXPECT_TRUE(heard);
    processor.setPlayHead(nullptr);
}

class ExportFaults : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        privateHome();
        exportFolder().deleteRecursively();
        processor = makeQuietProcessor();
        take = publishReadyTake(*processor, makeLongRenderedTake());
    }
    void TearDown() override
    {
        chmod(exportFolder().getParentDirectory().getFullPathName().toRawUTF8(), 0755);
        chmod(exportFolder().getFullPathName().toRawUTF8(), 0755);
        exportFolder().deleteRecursively();
    }

    std::unique_ptr<MirelaneProcessor> processor;
    const Take* take = nullptr;
};
} // namespace

TEST_F(ExportFaults, AReadOnlyMusicFolderGivesTheEmptyStringAndWritesNothing)
{
    struct Case
    {
        const char* what;
        bool folderExists; // "Mirelane Studio" is already there, read-only; else the music folder is
    };
    for (const Case& c : {Case{"read-only export folder", true}, Case{"read-only music folder", false}})
    {
        const juce::File music = exportFolder().getParentDirectory();
        music.createDirectory();
        if (c.folderExists)
            exportFolder().createDirectory();
        const juce::File locked = c.folderExists ? exportFolder() : music;
        ASSERT_EQ(chmod(locked.getFullPathName().toRawUTF8(), 0555), 0);

        juce::String path;
        {
            const WithoutPermissionOverride asUser;
            ASSERT_TRUE(asUser.effective()) << "can't drop the permission override";
            path = processor->exportTakeToWav();
        }
        EXPECT_EQ(path, juce::String()) << c.what;
        if (exportFolder().exists())
        {
            EXPECT_EQ(filesIn(exportFolder()), 0) << c.what;
        }

        // Once the folder can be written, the same take exports at once.
        chmod(locked.getFullPathName().toRawUTF8(), 0755);
        const juce::String later = processor->exportTakeToWav();
        EXPECT_TRUE(juce::File(later).existsAsFile()) << c.what;
        exportFolder().deleteRecursively();
    }
    expectStillWorking(*processor, take);
}

TEST_F(ExportFaults, AFullDiskGivesTheEmptyStringAndLeavesNoPartOfTheFile)
{
    // Room for nothing, for the header only, and for part of the samples.
    for (const rlim_t room : {rlim_t(0), rlim_t(60), rlim_t(100000), rlim_t(48000 * 3)})
    {
        exportFolder().createDirectory();
        juce::String path;
        {
            const FileSizeLimit full(room);
            ASSERT_TRUE(full.effective());
            path = processor->exportTakeToWav();
        }
        EXPECT_EQ(path, juce::String()) << room << " bytes of room";
        EXPECT_EQ(filesIn(exportFolder()), 0) << room << " bytes of room";
    }

    // With room again the export is complete and reads back sample for sample.
    const juce::String path = processor->exportTakeToWav();
    ASSERT_TRUE(juce::File(path).existsAsFile());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(juce::File(path).createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->lengthInSamples, juce::int64(take->restored.size()));
    std::vector<float> back(take->restored.size());
    float* channels[] = {back.data()};
    reader->read(channels, 1, 0, int(back.size()));
    const float g = plainValue(*processor, "finish");
    for (size_t i = 0; i < back.size(); i += 997)
        EXPECT_NEAR(back[i], g * take->voicedFinished[i] + (1.0f - g) * take->voiced[i], 1.0 / 8388607.0 + 1e-7) << i;
    expectStillWorking(*processor, take);
}

namespace
{
// A decoding program that runs the real one over the dropped file and then, before it exits,
// does `afterwards` to that file (found through its standard input).
juce::File decoderThatThen(const juce::String& afterwards)
{
    const juce::File real =
        juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("mirelane-decode");
    const juce::File script = privateHome().getChildFile("decode-then-" + juce::String(afterwards.hashCode64()));
    script.replaceWithText("#!/bin/sh\n"
                           "file=\"$(readlink /proc/self/fd/0)\"\n"
                           "\"" + real.getFullPathName() + "\" \"$@\" || exit $?\n" +
                           afterwards + "\n",
                           false, false, "\n");
    chmod(script.getFullPathName().toRawUTF8(), 0755);
    return script;
}

juce::File writeTone(const juce::String& name, int seconds)
{
    const juce::File file = privateHome().getChildFile(name);
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(file.createOutputStream().release(), 44100.0, 2, 16, {}, 0));
    juce::AudioBuffer<float> tone(2, 44100 * seconds);
    for (int i = 0; i < tone.getNumSamples(); ++i)
    {
        tone.setSample(0, i, float(0.5 * std::sin(i * 0.06)));
        tone.setSample(1, i, 0.0f);
    }
    writer->writeFromAudioSampleBuffer(tone, 0, tone.getNumSamples());
    return file;
}
} // namespace

TEST(ImportFaults, AFileCutShortOrDeletedWhileBeingReadCantBeRead)
{
    privateHome();
    auto processor = makeQuietProcessor();
    const Take* take = publishReadyTake(*processor, makeRampTake(48000, 0, true));

    struct Case
    {
        const char* what;
        const char* afterwards; // shell, with the dropped file in $file
    };
    const Case cases[] = {
        {"cut short", "truncate -s 30000 \"$file\""},
        {"cut to nothing", "truncate -s 0 \"$file\""},
        {"deleted", "rm -f \"$file\""},
        {"rewritten", "cat \"$file\" > \"$file.tmp\" && cat \"$file.tmp\" > \"$file\" && rm \"$file.tmp\""},
    };
    for (const Case& c : cases)
    {
        const juce::File dropped = writeTone("take in progress.wav", 2);
        {
            const ScopedDecodingProgram program(decoderThatThen(c.afterwards), decodingTimeLimitMs);
            EXPECT_FALSE(processor->importAudioFile(dropped)) << c.what;
        }
        EXPECT_EQ(processor->takeState.load(), TakeState::failed) << c.what;
        EXPECT_EQ(processor->failureMessage, juce::String("can't read take in progress.wav")) << c.what;
        EXPECT_FALSE(processor->importPending.load()) << c.what;
        EXPECT_EQ(processor->currentTake.load(), take) << c.what;
    }

    // A file that is gone before it is read.
    const juce::File vanished = writeTone("vanished.wav", 1);
    vanished.deleteFile();
    EXPECT_FALSE(processor->importAudioFile(vanished));
    EXPECT_EQ(processor->failureMessage, juce::String("can't read vanished.wav"));

    // Left alone, the same file imports, through the same script.
    const juce::File intact = writeTone("take in progress.wav", 2);
    {
        const ScopedDecodingProgram program(decoderThatThen("true"), decodingTimeLimitMs);
        ASSERT_TRUE(processor->importAudioFile(intact));
    }
    EXPECT_EQ(processor->takeState.load(), TakeState::captured);
    EXPECT_EQ(processor->importSamples.size(), size_t(2 * 44100));
    EXPECT_NEAR(processor->importSamples[1000], 0.25 * std::sin(1000 * 0.06), 1e-4);
    processor->importPending.store(false);
    expectStillWorking(*processor, take);
}
