#include "processor/ffmpeg_audio_format.h"
#include "processor/mirelane_processor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
// Bounds on what a dropped file may claim: beyond them its header is damaged or hostile, and
// honouring it would allocate or read without limit.
constexpr double maxImportSampleRate = FfmpegAudioFormat::maxSampleRate;
constexpr int maxImportChannels = FfmpegAudioFormat::maxChannels;
// Frames per read while mixing down, so the read buffer stays small for any channel count.
constexpr int importChunkFrames = 16384;
constexpr int maxExportNameCopies = 999;

// An earlier export of the same second may already sit in a host's project: never write into
// it; take the next free name instead ("... (2).wav").
juce::File firstFreeExportFile(const juce::File& folder, const juce::String& name)
{
    juce::File file = folder.getChildFile(name + ".wav");
    for (int copy = 2; file.exists(); ++copy)
    {
        if (copy > maxExportNameCopies)
            return {};
        file = folder.getChildFile(name + " (" + juce::String(copy) + ").wav");
    }
    return file;
}

juce::String exportSettingsKey(bool voicing, float finish, bool hasRenders)
{
    return juce::String(voicing ? "v" : "p") + juce::String(double(finish), 3) + (hasRenders ? "f" : "");
}

// The mono mean of the first n frames of every channel, or empty when the reader gives up.
std::vector<float> readChannelMean(juce::AudioFormatReader& reader, int n)
{
    const int channels = int(reader.numChannels);
    const float divisor = float(channels);
    std::vector<float> mono(size_t(n), 0.0f);
    juce::AudioBuffer<float> buffer(channels, std::min(n, importChunkFrames));
    for (int start = 0; start < n; start += importChunkFrames)
    {
        const int count = std::min(importChunkFrames, n - start);
        buffer.clear();
        if (!reader.read(&buffer, 0, count, start, true, true))
            return {};
        for (int c = 0; c < channels; ++c)
        {
            const float* src = buffer.getReadPointer(c);
            float* dest = mono.data() + start;
            for (int i = 0; i < count; ++i)
                dest[i] += src[i] / divisor;
        }
    }
    return mono;
}
} // namespace

juce::String MirelaneProcessor::exportTakeToWav()
{
    const Take* take = currentTake.load();
    if (take == nullptr || take->restored.empty())
        return {};

    const bool voicing = micValue->load() > 0.5f;
    const bool hasRenders = take->hasRenders();
    const float g = hasRenders ? finishValue->load() : 0.0f;
    const juce::String key = exportSettingsKey(voicing, g, hasRenders);

    if (take == exportCacheTake && key == exportCacheKey && juce::File(exportCachePath).existsAsFile())
        return exportCachePath;

    const size_t length = take->restored.size();
    std::vector<float> mix(length);
    if (hasRenders)
    {
        const auto& a = voicing ? take->voiced : take->restored;
        const auto& b = voicing ? take->voicedFinished : take->finished;
        for (size_t i = 0; i < length; ++i)
            mix[i] = g * b[i] + (1.0f - g) * a[i];
    }
    else
        std::copy(take->restored.begin(), take->restored.end(), mix.begin());

    // With no music folder there is no sensible place for the file: write nothing rather than
    // beside whatever the working directory happens to be.
    const juce::File music = juce::File::getSpecialLocation(juce::File::userMusicDirectory);
    if (music == juce::File())
        return {};
    const juce::File folder = music.getChildFile("Mirelane Studio");
    folder.createDirectory();

    juce::String name;
    if (take->name.isNotEmpty())
        name << take->name << " ";
    name << "mirelane " << juce::Time::getCurrentTime().formatted("%Y-%m-%d %H.%M.%S");
    const juce::File file = firstFreeExportFile(folder, name);
    if (file == juce::File())
        return {};

    std::unique_ptr<juce::FileOutputStream> stream = file.createOutputStream(32768);
    if (stream == nullptr || !stream->openedOk())
        return {};
    if (stream->getPosition() > 0 && !(stream->setPosition(0) && stream->truncate().wasOk()))
        return {};

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), take->sampleRate, juce::AudioChannelSet::mono(), 24, {}, 0));
    if (writer == nullptr)
        return {};
    stream.release(); // now owned by the writer

    const float* channels[] = {mix.data()};
    writer->writeFromFloatArrays(channels, 1, int(length));
    writer.reset(); // completes the header and closes the file

    exportCacheTake = take;
    exportCacheKey = key;
    exportCachePath = file.getFullPathName();
    return exportCachePath;
}

bool MirelaneProcessor::importAudioFile(const juce::File& file)
{
    const int state = takeState.load();
    if (state == TakeState::capturing || state == TakeState::captured || isCaptureArmed())
        return false;

    std::vector<float> mono;
    double rate = 0.0;
    try
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        formats.registerFormat(new FfmpegAudioFormat(maxTakeSeconds), false);
        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));

        if (reader != nullptr && reader->lengthInSamples >= 1 && reader->numChannels >= 1 &&
            int(reader->numChannels) <= maxImportChannels && reader->sampleRate > 0.0 &&
            reader->sampleRate <= maxImportSampleRate)
        {
            rate = reader->sampleRate;
            const int n = int(std::min(juce::int64(rate * maxTakeSeconds), reader->lengthInSamples));
            if (n > 0)
                mono = readChannelMean(*reader, n);
        }
    }
    catch (const std::bad_alloc&)
    {
        mono.clear();
    }

    if (mono.empty())
    {
        failureMessage = "can't read " + file.getFileName();
        takeState.store(TakeState::failed);
        return false;
    }

    importSamples = std::move(mono);
    importSampleRate = rate;
    importStart = blockPosition.load();
    importName = file.getFileNameWithoutExtension();
    importPending.store(true);
    restoreProgress.store(0.0f);
    takeState.store(TakeState::captured);
    return true;
}

bool MirelaneProcessor::computeTakeOverview(float* out, int n)
{
    const Take* take = currentTake.load();
    if (take == nullptr || take->restored.empty() || n <= 0)
        return false;

    const auto& src =
        take->voicedFinished.size() == take->restored.size() ? take->voicedFinished : take->restored;
    const juce::uint64 length = src.size();
    const auto columns = juce::uint64(n);
    for (juce::uint64 c = 0; c < columns; ++c)
    {
        const juce::uint64 a = c * length / columns;
        const juce::uint64 b = std::min(std::max(a + 1, (c + 1) * length / columns), length);
        float peak = 0.0f;
        for (juce::uint64 i = a; i < b; ++i)
        {
            const float magnitude = std::abs(src[size_t(i)]);
            if (magnitude > peak)
                peak = magnitude;
        }
        out[c] = peak;
    }
    return true;
}
