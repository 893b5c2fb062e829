#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

// Reader for the compressed containers that JUCE cannot decode on this platform (m4a, aac, caf),
// decoded through FFmpeg. Opening decodes the start of the file into memory: at most
// maxSecondsToDecode seconds, and never more than maxDecodedSamples floats over all channels, so
// a hostile file cannot make it read or allocate without bound. Writing is not supported.
class FfmpegAudioFormat : public juce::AudioFormat
{
  public:
    static constexpr int maxChannels = 64;
    static constexpr double maxSampleRate = 384000.0;
    static constexpr juce::int64 maxDecodedSamples = juce::int64(1) << 26;

    explicit FfmpegAudioFormat(double maxSecondsToDecode);

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return {}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    juce::AudioFormatReader* createReaderFor(juce::InputStream* sourceStream,
                                             bool deleteStreamIfOpeningFails) override;

    juce::AudioFormatWriter* createWriterFor(juce::OutputStream*, double, unsigned int, int,
                                             const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
    using juce::AudioFormat::createWriterFor;

  private:
    double maxSeconds;
};
