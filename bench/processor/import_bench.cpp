// Cost of reading outside audio on the message thread: MirelaneProcessor::importAudioFile of a
// 180 s file in several formats, and setStateInformation of a state holding a 180 s take at
// 48 kHz. Prints the best of several runs in milliseconds, beside its target: 1.5 x what the
// same call took when the decoders ran inside the plug-in (best of five on the 15-core build
// machine, before the decoding programs). Files are made in a temporary folder (the
// compressed ones with the ffmpeg program on PATH, skipped when there is none).
#include "processor/mirelane_processor.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr int runs = 5;
constexpr double seconds = 180.0;
// Baseline in milliseconds for the state load; the printed target is 1.5 times this, 318 ms.
constexpr double inProcessStateMs = 212.0;

// The length follows the rate: 7,938,000 samples at 44.1 kHz and 8,640,000 at 48 kHz.
std::vector<float> tone(double rate, double frequency, float amplitude)
{
    std::vector<float> v(size_t(rate * seconds));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = amplitude * float(std::sin(2.0 * juce::MathConstants<double>::pi * frequency * double(i) / rate));
    return v;
}

// Writes a stereo file with a different tone in each channel, so the two are not copies of each
// other. Returns false if the file cannot be opened, the format refuses the settings or the write
// fails.
bool writeFile(juce::AudioFormat& format, const juce::File& file, double rate, int bits, int quality)
{
    // A JUCE file output stream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(stream.get(), rate, 2, bits, {}, quality));
    if (writer == nullptr)
        return false;
    // The writer owns the stream once it has been created, so the unique_ptr must let go to avoid
    // a double delete. If creation failed, the stream is still ours and is freed on return.
    stream.release();
    const auto left = tone(rate, 440.0, 0.5f);
    const auto right = tone(rate, 660.0, 0.25f);
    const float* channels[] = {left.data(), right.data()};
    return writer->writeFromFloatArrays(channels, 2, int(left.size()));
}

// Codec holds the output options, which ffmpeg expects between the input and the target name.
bool convertWithFfmpeg(const juce::File& source, const juce::File& target, const juce::StringArray& codec)
{
    // An old file left here could otherwise pass the existence check at the end.
    target.deleteFile();
    juce::StringArray command{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                              source.getFullPathName()};
    command.addArray(codec);
    command.add(target.getFullPathName());
    juce::ChildProcess process;
    // With stream flags of 0 the output is not captured, so there is no pipe that has to be read
    // while waiting.
    if (!process.start(command, 0))
        return false;
    process.waitForProcessToFinish(120000);
    return process.getExitCode() == 0 && target.existsAsFile();
}

// Stops the processor's own thread, so it neither competes for the CPU nor acts on the state that
// the benchmarks set by hand.
std::unique_ptr<MirelaneProcessor> makeQuietProcessor()
{
    auto processor = std::make_unique<MirelaneProcessor>();
    processor->stopThread(5000);
    return processor;
}

// Returns the shortest of the runs, or -1 as soon as one fails, which the callers print as FAILED.
// The whole callable is timed, including its small resets and checks.
template <typename F>
double bestMilliseconds(F&& run)
{
    double best = 1.0e30;
    for (int i = 0; i < runs; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        if (!run())
            return -1.0;
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
    }
    return best;
}

double importMilliseconds(const juce::File& file)
{
    auto processor = makeQuietProcessor();
    return bestMilliseconds(
        [&]
        {
            // Resets what an earlier import may have left behind, so every repeat starts from the
            // same idle state.
            processor->takeState.store(TakeState::idle);
            processor->importPending.store(false);
            // Requires at least 44100 x 180 = 7,938,000 samples, so an import that stops early
            // counts as a failure; a lower bound leaves room for codecs that add padding.
            return processor->importAudioFile(file) && processor->importSamples.size() >= size_t(44100 * seconds);
        });
}

// Saves a take from one processor and times loading it into another. blockBytes is set before the
// timing starts, so it is valid even when the load fails.
double stateLoadMilliseconds(size_t& blockBytes)
{
    auto source = makeQuietProcessor();
    auto take = std::make_unique<Take>();
    // A voice-like take does not compress to nothing: a tone under some noise.
    take->restored = tone(48000.0, 220.0, 0.6f);
    // The fixed seed makes the same noise, and so the same state content, every time. Tone and
    // noise together stay within 0.65, below full scale.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (auto& x : take->restored)
        x += noise(random);
    take->sampleRate = 48000.0;
    // Read before the take is moved away on the next line; the check after loading compares
    // against it.
    const size_t length = take->restored.size();
    source->publishTake(std::move(take));
    juce::MemoryBlock block;
    source->getStateInformation(block);
    blockBytes = block.getSize();

    auto target = makeQuietProcessor();
    return bestMilliseconds(
        [&]
        {
            target->takeState.store(TakeState::idle);
            target->setStateInformation(block.getData(), int(block.getSize()));
            const Take* loaded = target->currentTake.load();
            return loaded != nullptr && loaded->restored.size() == length;
        });
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    // Used only for a unique path, at which a directory is then created.
    const juce::TemporaryFile folderName;
    const juce::File folder = folderName.getFile();
    folder.createDirectory();

    std::printf("import of a 180 s stereo file (best of %d, ms):\n", runs);
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    const juce::File wavFile = folder.getChildFile("take.wav");
    // One row of the report. inProcessMs is the baseline that is multiplied by 1.5 for the target,
    // so 21 ms gives 31.5 ms.
    struct Entry
    {
        const char* label;
        juce::File file;
        bool made;
        double inProcessMs;
    };
    std::vector<Entry> entries;
    // The file is written while its entry is being built. This one must come before the mp3, m4a
    // and aiff entries, because ffmpeg converts them from it.
    entries.push_back({"wav 16-bit 44.1 kHz", wavFile, writeFile(wav, wavFile, 44100.0, 16, 0), 21.0});
    const juce::File wav24 = folder.getChildFile("take24.wav");
    entries.push_back({"wav 24-bit 48 kHz", wav24, writeFile(wav, wav24, 48000.0, 24, 0), 48.0});
    const juce::File flacFile = folder.getChildFile("take.flac");
    entries.push_back({"flac 24-bit 48 kHz", flacFile, writeFile(flac, flacFile, 48000.0, 24, 5), 130.0});
    const juce::File oggFile = folder.getChildFile("take.ogg");
    entries.push_back({"ogg vorbis 44.1 kHz", oggFile, writeFile(ogg, oggFile, 44100.0, 16, 6), 135.0});
    const juce::File mp3File = folder.getChildFile("take.mp3");
    entries.push_back({"mp3 192k 44.1 kHz", mp3File,
                       convertWithFfmpeg(wavFile, mp3File, {"-c:a", "libmp3lame", "-b:a", "192k"}), 205.0});
    // The container is named explicitly with -f, so it does not depend on how ffmpeg reads the
    // file extension.
    const juce::File m4aFile = folder.getChildFile("take.m4a");
    entries.push_back({"m4a aac 192k 44.1 kHz", m4aFile,
                       convertWithFfmpeg(wavFile, m4aFile, {"-c:a", "aac", "-b:a", "192k", "-f", "ipod"}), 135.0});
    const juce::File aiffFile = folder.getChildFile("take.aiff");
    entries.push_back({"aiff 16-bit 44.1 kHz", aiffFile,
                       convertWithFfmpeg(wavFile, aiffFile, {"-c:a", "pcm_s16be", "-f", "aiff"}), 19.0});

    for (const auto& entry : entries)
    {
        // A file that could not be made is skipped rather than failed, so the benchmark still runs
        // on a machine without ffmpeg.
        if (!entry.made)
        {
            std::printf("  %-24s skipped (file not made)\n", entry.label);
            continue;
        }
        const double ms = importMilliseconds(entry.file);
        if (ms < 0.0)
            std::printf("  %-24s FAILED\n", entry.label);
        else
            std::printf("  %-24s %8.1f ms   (target %6.1f ms)\n", entry.label, ms, 1.5 * entry.inProcessMs);
    }

    size_t blockBytes = 0;
    const double stateMs = stateLoadMilliseconds(blockBytes);
    std::printf("setStateInformation with a 180 s take at 48 kHz (%.1f MB block, best of %d): ", double(blockBytes) / 1.0e6,
                runs);
    if (stateMs < 0.0)
        std::printf("FAILED\n");
    else
        std::printf("%.1f ms   (target %.1f ms)\n", stateMs, 1.5 * inProcessStateMs);
    // Removes the directory with all the audio files in it, once the last import has finished with
    // them.
    folder.deleteRecursively();
    return 0;
}
