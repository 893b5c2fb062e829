#include "processor/mirelane_processor.h"
#include "processor/outside_audio.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace
{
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

// The file on disk holds every sample it announces: the writer's last flush and its header
// rewrite happen as it closes, where a failure is not reported.
bool isCompleteWav(const juce::File& file, size_t length)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    return reader != nullptr && reader->lengthInSamples == juce::int64(length) && reader->numChannels == 1 &&
           file.getSize() >= juce::int64(length) * 3 + 44;
}

juce::String exportSettingsKey(bool voicing, float finish, bool hasRenders)
{
    return juce::String(voicing ? "v" : "p") + juce::String(double(finish), 3) + (hasRenders ? "f" : "");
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
    {
        stream.reset();
        file.deleteFile();
        return {};
    }
    juce::FileOutputStream* const output = stream.release(); // now owned by the writer

    const float* channels[] = {mix.data()};
    bool written = writer->writeFromFloatArrays(channels, 1, int(length)) && writer->flush();
    output->flush();
    written = written && output->getStatus().wasOk();
    writer.reset(); // completes the header and closes the file

    // A full disk or a write error leaves a file that a host would import as a shorter or
    // broken take: it goes, and nothing is handed out.
    if (!written || !isCompleteWav(file, length))
    {
        file.deleteFile();
        return {};
    }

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

    // The file is decoded in a decoding program of its own: whatever the file does to the
    // decoder stays in that process.
    OutsideAudio audio;
    bool decoded = false;
    try
    {
        decoded = decodeDroppedFile(file, maxTakeSeconds, audio);
    }
    catch (const std::bad_alloc&)
    {
        decoded = false;
    }
    if (!decoded || audio.samples.empty())
    {
        failureMessage = "can't read " + file.getFileName();
        takeState.store(TakeState::failed);
        return false;
    }

    importSamples = std::move(audio.samples);
    importSampleRate = audio.sampleRate;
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
