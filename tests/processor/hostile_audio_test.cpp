// Damaged and hostile audio, dropped on the editor or stored as a saved take, and decoding
// programs that crash, hang, flood or lie: whatever happens, the call ends with the file
// refused (or read into sane, bounded audio), and the processor goes on working.
#include "processor/outside_audio.h"
#include "take_io_test_helpers.h"
#include "test_audio_helpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace
{
// Saved in every state built here and looked for after loading, to show that the parameters arrive
// even when the stored take is rejected.
constexpr float savedFinish = 0.25f;

// Sorted because directory order varies between file systems. A missing or empty folder gives an
// empty list, so callers assert that it isn't empty: their loops would otherwise pass without
// checking anything.
juce::Array<juce::File> hostileFiles()
{
    const juce::File folder(MIRELANE_HOSTILE_AUDIO_DIR);
    juce::Array<juce::File> files;
    for (const auto& file : folder.findChildFiles(juce::File::findFiles, false, "*"))
        if (!file.hasFileExtension("md"))
            files.add(file);
    files.sort();
    return files;
}

juce::File dropFolder()
{
    auto folder = privateHome().getChildFile("hostile drops");
    folder.createDirectory();
    return folder;
}

juce::File writeDrop(const juce::String& name, const juce::MemoryBlock& bytes)
{
    const auto file = dropFolder().getChildFile(name);
    EXPECT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
    return file;
}

// A state block as a host keeps it: "finish" at 0.25 and a stored take whose FLAC stream is
// `flac`, at 44100 Hz.
juce::MemoryBlock stateWithStoredFlac(const juce::MemoryBlock& flac)
{
    auto source = makeQuietProcessor();
    setPlainValue(*source, "finish", savedFinish);
    // copyState returns a separate tree, so appending the take leaves the source processor
    // unchanged.
    juce::ValueTree tree = source->parameters.copyState();
    juce::ValueTree stored("take");
    stored.setProperty("start", juce::var(juce::int64(77)), nullptr);
    stored.setProperty("rate", juce::var(44100.0), nullptr);
    // The bytes go in as they are, with no check that they form a FLAC stream, which lets tests
    // store any file here. In the XML they become text, and loading has to turn them back into
    // binary.
    stored.setProperty("flac", juce::var(flac), nullptr);
    tree.appendChild(stored, nullptr);
    juce::MemoryBlock block;
    auto xml = tree.createXml();
    juce::AudioProcessor::copyXmlToBinary(*xml, block);
    return block;
}

// Encodes mono at 24 bits and 44100 Hz. The writer owns the memory stream, and the inner scope
// destroys both before data is returned. Returning earlier could miss the encoder's last block and
// the final header.
juce::MemoryBlock flacOf(const std::vector<float>& samples)
{
    juce::MemoryBlock data;
    {
        juce::FlacAudioFormat flac;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor(new juce::MemoryOutputStream(data, false), 44100.0, 1, 24, {}, 5));
        const float* channels[] = {samples.data()};
        writer->writeFromFloatArrays(channels, 1, int(samples.size()));
    }
    return data;
}

// A processor that already holds a ready take, so a test can tell whether bad input disturbed it.
// The processor owns the take and current only observes it, so the pointer is good for as long as
// that take stays published.
struct ProcessorWithTake
{
    ProcessorWithTake() : processor(makeQuietProcessor())
    {
        auto take = std::make_unique<Take>();
        take->restored = ramp(1000, -0.5f, 0.5f);
        take->sampleRate = 48000.0;
        take->name = "earlier";
        current = publishReadyTake(*processor, std::move(take));
    }

    // The take published before the test is still current and unchanged.
    void expectTakeIntact() const
    {
        // The pointer shows that the take wasn't replaced, and the contents show that it wasn't
        // changed in place.
        EXPECT_EQ(processor->currentTake.load(), current);
        EXPECT_EQ(current->restored, ramp(1000, -0.5f, 0.5f));
        EXPECT_EQ(current->name, "earlier");
    }

    // After whatever came before, an ordinary file still imports.
    void expectStillImports() const
    {
        // Whatever the test did may have left the state at captured, which refuses imports, so the
        // state is forced to ready first. The method can be const because only the object behind
        // the unique_ptr changes.
        processor->takeState.store(TakeState::ready);
        processor->importPending.store(false);
        ASSERT_TRUE(processor->importAudioFile(fixture("tone.wav")));
        EXPECT_EQ(processor->importSamples.size(), 44100u);
        EXPECT_NEAR(toneAmplitude(processor->importSamples.data(), processor->importSamples.size(), 44100.0), 0.25,
                    0.001);
    }

    std::unique_ptr<MirelaneProcessor> processor;
    const Take* current = nullptr;
};

// The limits for audio accepted from doubtful input: not empty, a rate above 0 and up to 384000
// Hz, at most 180 s and no NaN or infinity. At 44100 Hz that allows 7,938,000 samples. A NaN rate
// fails too, since both comparisons are then false.
void expectSaneAudio(const std::vector<float>& samples, double rate)
{
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(rate > 0.0 && rate <= 384000.0) << rate;
    EXPECT_LE(double(samples.size()), std::floor(rate * 180.0));
    // Asserting inside the loop stops at the first bad sample instead of reporting possibly
    // millions. It ends only this helper, and the calling test goes on.
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_TRUE(std::isfinite(samples[i])) << i;
}
} // namespace

TEST(HostileAudio, EveryFixtureDroppedOnTheEditorIsRefusedByName)
{
    const auto files = hostileFiles();
    ASSERT_FALSE(files.isEmpty()) << "no fixtures in " << MIRELANE_HOSTILE_AUDIO_DIR;
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.getFileName());
        // A new processor for each file, so one file's effects can't hide or cause another's.
        ProcessorWithTake p;
        const bool imported = p.processor->importAudioFile(file);
        if (imported)
        {
            // A decoder may read past the damage; then the audio must be sane and bounded.
            expectSaneAudio(p.processor->importSamples, p.processor->importSampleRate);
            EXPECT_EQ(p.processor->takeState.load(), TakeState::captured);
        }
        else
        {
            EXPECT_EQ(p.processor->failureMessage, "can't read " + file.getFileName());
            EXPECT_EQ(p.processor->takeState.load(), TakeState::failed);
            EXPECT_FALSE(p.processor->importPending.load());
        }
        // Holds after a successful import as well, because the decoded audio waits in the import
        // slot and the current take isn't replaced by the call.
        p.expectTakeIntact();
        p.expectStillImports();
    }
}

TEST(HostileAudio, EveryFixtureAsAStoredTakeIsSkippedAndTheParametersLoad)
{
    const auto files = hostileFiles();
    ASSERT_FALSE(files.isEmpty()) << "no fixtures in " << MIRELANE_HOSTILE_AUDIO_DIR;
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.getFileName());
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file.loadFileAsData(bytes));
        const auto block = stateWithStoredFlac(bytes);

        ProcessorWithTake p;
        // Switched on first so that reading 0 after the load shows that loading switched it off.
        setPlainValue(*p.processor, "capture", 1.0f);
        p.processor->setStateInformation(block.getData(), int(block.getSize()));

        EXPECT_FLOAT_EQ(plainValue(*p.processor, "finish"), savedFinish);
        EXPECT_EQ(plainValue(*p.processor, "capture"), 0.0f);
        const Take* loaded = p.processor->currentTake.load();
        // A different pointer means that the stored stream was accepted as the new take. The same
        // pointer means it was skipped, and then the state must still be ready, not failed as
        // after a bad import.
        if (loaded != p.current)
        {
            // Only a stream that decodes as FLAC may become the take, and then a sane one.
            EXPECT_TRUE(file.hasFileExtension("flac"));
            expectSaneAudio(loaded->restored, 44100.0);
            EXPECT_EQ(loaded->sampleRate, 44100.0);
        }
        else
        {
            p.expectTakeIntact();
            EXPECT_EQ(p.processor->takeState.load(), TakeState::ready);
        }

        // The processor still loads a good state afterwards.
        const std::vector<float> good = ramp(4410, 0.0f, 0.5f);
        const auto goodBlock = stateWithStoredFlac(flacOf(good));
        // The new take is expected as soon as this call returns, with no waiting.
        p.processor->setStateInformation(goodBlock.getData(), int(goodBlock.getSize()));
        ASSERT_NE(p.processor->currentTake.load(), nullptr);
        const auto& restored = p.processor->currentTake.load()->restored;
        ASSERT_EQ(restored.size(), good.size());
        // The stream holds 24-bit samples, so each value may be off by about one step of that
        // scale.
        for (size_t i = 0; i < good.size(); ++i)
            ASSERT_NEAR(restored[i], good[i], 1.0 / 8388607.0) << i;
    }
}

// Damaged containers of the compressed formats, made from the generated tones.
TEST(HostileAudio, DamagedCompressedContainersFailOrGiveBoundedAudio)
{
    juce::MemoryBlock m4a, caf, aac;
    fixture("tone.m4a").loadFileAsData(m4a);
    fixture("tone.caf").loadFileAsData(caf);
    fixture("tone.aac").loadFileAsData(aac);
    ASSERT_GT(m4a.getSize(), 1000u);

    struct Case
    {
        // The extension matters, not just the label: the case is written to disk under this name,
        // and a file without an accepted extension would be refused before its content was tried.
        juce::String name;
        juce::MemoryBlock bytes;
        bool mustFail;
    };
    std::vector<Case> cases;
    {
        juce::MemoryBlock noise(65536);
        std::mt19937 random(7);
        for (size_t i = 0; i < noise.getSize(); ++i)
            noise[i] = char(random());
        cases.push_back({"noise.m4a", noise, true});
    }
    cases.push_back({"header only.m4a", juce::MemoryBlock(m4a.getData(), 64), true});
    cases.push_back({"header only.caf", juce::MemoryBlock(caf.getData(), 64), true});
    {
        // A playlist probes as HLS, which would go on to open the files it names.
        const juce::String playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                      fixture("tone.aac").getFullPathName() + "\n#EXT-X-ENDLIST\n";
        // Named .aac so that it passes the extension check and the playlist text itself has to be
        // rejected.
        cases.push_back({"playlist.aac", juce::MemoryBlock(playlist.toRawUTF8(), playlist.getNumBytesAsUTF8()), true});
    }
    {
        // Sample tables intact, audio data overwritten.
        juce::MemoryBlock damaged(m4a);
        for (size_t i = damaged.getSize() / 3; i < damaged.getSize(); ++i)
            damaged[i] = char(0xff);
        cases.push_back({"garbage payload.m4a", damaged, false});
    }
    // Cuts near the start, in the middle and just before the end. Each may fail or give a shorter
    // take, so none is marked mustFail.
    for (size_t cut : {size_t(200), m4a.getSize() / 2, m4a.getSize() - 10})
        cases.push_back({"cut at " + juce::String(juce::int64(cut)) + ".m4a", juce::MemoryBlock(m4a.getData(), cut), false});
    cases.push_back({"half.aac", juce::MemoryBlock(aac.getData(), aac.getSize() / 2), false});

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProcessorWithTake p;
        if (p.processor->importAudioFile(writeDrop(c.name, c.bytes)))
        {
            EXPECT_FALSE(c.mustFail);
            expectSaneAudio(p.processor->importSamples, p.processor->importSampleRate);
            // Damage may shorten the tone but not lengthen it: 44100 + 3072 = 47172 samples is the
            // most an intact file may give.
            EXPECT_LE(p.processor->importSamples.size(), size_t(44100 + 3072));
        }
        else
            EXPECT_EQ(p.processor->failureMessage, "can't read " + c.name);
        p.expectTakeIntact();
    }
}

namespace
{
// Puts a test double in the place of the decoding program. The double is a separate program that
// picks its behaviour from the environment variable MIRELANE_DOUBLE, so behave has to be called
// before the import or state load that starts it. The program member is set up before SetUp runs
// and lasts until after TearDown.
class MisbehavingDecoder : public ::testing::Test
{
  protected:
    // Without a limit, a double that hangs would hang the test as well. Each such case can cost
    // about this long.
    static constexpr int timeLimitMs = 1500;

    void SetUp() override { setenv("MIRELANE_DOUBLE", "", 1); }
    // Environment variables belong to the whole process, so the behaviour would otherwise carry
    // over into later tests.
    void TearDown() override { unsetenv("MIRELANE_DOUBLE"); }

    static void behave(const char* behaviour) { setenv("MIRELANE_DOUBLE", behaviour, 1); }

    const ScopedDecodingProgram program{juce::File(MIRELANE_DECODER_DOUBLE), timeLimitMs};
};

const char* const misbehaviours[] = {"crash",        "crash-midway",  "hang",      "hang-after-header",
                                     "stay-after-end", "fail-after-end", "flood",   "garbage",
                                     "huge-chunk",   "huge-rate",     "many-channels", "lying-trailer"};
} // namespace

// The stand-in is wired the way the decoding programs are: a well-behaved one is read back
// sample for sample, from a dropped file and from a stored take alike.
TEST_F(MisbehavingDecoder, AWellFormedStreamIsReadBackExactly)
{
    behave("echo");
    // The length is explicit because one of the six bytes is zero.
    const juce::MemoryBlock bytes("\x01\x02\x80\xff\x00\x10", 6);
    ProcessorWithTake p;
    ASSERT_TRUE(p.processor->importAudioFile(writeDrop("echo.wav", bytes)));
    // The double turns each byte into a sample of byte / 256, so 0x80 gives 0.5 and 0xff gives
    // 255/256. These are exact in float, which allows plain equality.
    const std::vector<float> expected = {1.0f / 256, 2.0f / 256, 128.0f / 256, 255.0f / 256, 0.0f, 16.0f / 256};
    EXPECT_EQ(p.processor->importSamples, expected);
    EXPECT_EQ(p.processor->importSampleRate, 8000.0);
    EXPECT_EQ(p.processor->importName, "echo");

    const auto block = stateWithStoredFlac(bytes);
    // The import above left the state at captured, so it is put back to ready before the state is
    // loaded.
    p.processor->takeState.store(TakeState::ready);
    p.processor->setStateInformation(block.getData(), int(block.getSize()));
    ASSERT_NE(p.processor->currentTake.load(), p.current);
    EXPECT_EQ(p.processor->currentTake.load()->restored, expected);
    // The take has the rate stored beside the stream, whereas importing the same bytes as a file
    // gave 8000.
    EXPECT_EQ(p.processor->currentTake.load()->sampleRate, 44100.0);
}

TEST_F(MisbehavingDecoder, ADroppedFileIsRefusedByNameAndTheTakeStays)
{
    for (const char* behaviour : misbehaviours)
    {
        SCOPED_TRACE(behaviour);
        behave(behaviour);
        ProcessorWithTake p;
        // The content is not FLAC and needn't be, since the double decides what comes back. The
        // .flac extension gets the file as far as the decoding program.
        const auto file = writeDrop(juce::String(behaviour) + ".flac", juce::MemoryBlock("some bytes", 10));
        EXPECT_FALSE(p.processor->importAudioFile(file));
        EXPECT_EQ(p.processor->failureMessage, "can't read " + file.getFileName());
        EXPECT_EQ(p.processor->takeState.load(), TakeState::failed);
        EXPECT_FALSE(p.processor->importPending.load());
        // Some behaviours send part of a stream before going wrong, and none of that may reach the
        // import slot.
        EXPECT_TRUE(p.processor->importSamples.empty());
        p.expectTakeIntact();
    }
}

TEST_F(MisbehavingDecoder, AStoredTakeIsSkippedAndTheParametersLoad)
{
    for (const char* behaviour : misbehaviours)
    {
        SCOPED_TRACE(behaviour);
        behave(behaviour);
        ProcessorWithTake p;
        setPlainValue(*p.processor, "capture", 1.0f);
        // The stored stream is valid FLAC, so a rejection can only come from how the double
        // behaves.
        const auto block = stateWithStoredFlac(flacOf(ramp(1000, 0.0f, 0.5f)));
        p.processor->setStateInformation(block.getData(), int(block.getSize()));
        EXPECT_FLOAT_EQ(plainValue(*p.processor, "finish"), savedFinish);
        EXPECT_EQ(plainValue(*p.processor, "capture"), 0.0f);
        // A rejected stored take leaves the earlier state in place, while a rejected dropped file
        // sets failed.
        EXPECT_EQ(p.processor->takeState.load(), TakeState::ready);
        p.expectTakeIntact();
    }
}

TEST(OutsideAudio, WithoutItsDecodingProgramNothingIsRead)
{
    // tone.wav imports elsewhere in these tests, so the failure here comes from the absent program
    // and shows that no other decoder steps in.
    const ScopedDecodingProgram missing(privateHome().getChildFile("no such program"), 1000);
    ProcessorWithTake p;
    EXPECT_FALSE(p.processor->importAudioFile(fixture("tone.wav")));
    EXPECT_EQ(p.processor->failureMessage, "can't read tone.wav");
    p.expectTakeIntact();
}

TEST(OutsideAudio, OnlyPlainFilesOfTheAcceptedExtensionsAreRead)
{
    ProcessorWithTake p;
    struct Case
    {
        juce::File file;
        bool reads;
    };
    // Upper case has to be accepted, so the extension is matched without regard to case.
    const auto upper = dropFolder().getChildFile("TONE.WAV");
    ASSERT_TRUE(fixture("tone.wav").copyFileTo(upper));
    const auto folder = dropFolder().getChildFile("folder.wav");
    folder.createDirectory();
    const auto fifo = dropFolder().getChildFile("pipe.wav");
    // mkfifo fails if the name already exists, for instance from an earlier run.
    fifo.deleteFile();
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // does here. An import that simply opened the path would not return.
    ASSERT_EQ(mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    // Only the last extension counts, so this valid WAV is refused as a .txt file.
    const auto renamed = dropFolder().getChildFile("tone.wav.txt");
    ASSERT_TRUE(fixture("tone.wav").copyFileTo(renamed));
    // The reverse case: the extension is accepted but the content is another format. It has to be
    // refused even though FLAC is readable under its own name.
    const auto flacAsWav = dropFolder().getChildFile("flac inside.wav");
    ASSERT_TRUE(fixture("tone.flac").copyFileTo(flacAsWav));

    const Case cases[] = {{upper, true}, {folder, false}, {fifo, false}, {renamed, false}, {flacAsWav, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file.getFileName());
        // The first case succeeds and leaves captured, so without this reset the later files would
        // be turned away for the state and never looked at.
        p.processor->takeState.store(TakeState::ready);
        p.processor->importPending.store(false);
        EXPECT_EQ(p.processor->importAudioFile(c.file), c.reads);
        if (!c.reads)
        {
            EXPECT_EQ(p.processor->failureMessage, "can't read " + c.file.getFileName());
        }
    }
}

// Some hosts run plug-ins in processes whose standard streams are closed; the descriptors the
// decoding program is handed must not collide with the numbers it is handed them as.
TEST(OutsideAudioDeathTest, WorksInAProcessWithoutStandardStreams)
{
    // The threadsafe style starts the test program afresh for the child instead of only forking,
    // so threads already running in the parent can't disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs in the child process, so closing the streams leaves the test runner's own
    // intact. With 0, 1 and 2 free, the next descriptors opened get exactly those numbers, which
    // brings about the collision. The exit code is the only report: 0 needs both a successful
    // import and all 44100 samples.
    EXPECT_EXIT(
        {
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
            auto processor = makeQuietProcessor();
            const bool imported =
                processor->importAudioFile(fixture("tone.flac")) && processor->importSamples.size() == 44100u;
            std::_Exit(imported ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
