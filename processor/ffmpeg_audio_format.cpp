/*
 * Decodes a whole compressed audio stream into float memory up front and then serves it through a
 * JUCE reader. createReaderFor runs a short-lived Decoder over the JUCE stream, which FFmpeg
 * reaches only through the read and seek callbacks. The Decoder pulls packets, turns their frames
 * into one float vector per channel, and leaves the result in a DecodedAudio. That result moves
 * into FfmpegAudioReader, whose reads are plain memory copies. Bounds on bytes, packets,
 * consecutive failures and frames make each loop end, whatever the file contains.
 */
#include "processor/ffmpeg_audio_format.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// Initial size of the buffer FFmpeg fills through readFromStream; FFmpeg may replace that buffer
// later.
constexpr int ioBufferSize = 32768;
// Demuxers that serve the three extensions; anything else a probe might pick (playlists,
// concatenation scripts, image sequences) could open further files and is refused.
constexpr const char* allowedDemuxers = "mov,mp4,m4a,aac,caf";
// A file whose packets keep failing to decode, or that yields packets without end, is damaged.
constexpr int maxConsecutiveFailures = 256;
constexpr juce::int64 maxPackets = juce::int64(1) << 22;

// A container's tables may point many packets at the same bytes; reading stops once this much
// more than the file itself has been read.
constexpr juce::int64 readSlackBytes = juce::int64(16) << 20;
// Together with the slack this gives the read limit: a 10 MiB file may cause 8 * 10 + 16 = 96 MiB
// of reads.
constexpr juce::int64 maxReadsOfTheFile = 8;

struct StreamSource
{
    juce::InputStream* in;
    // Counts bytes delivered over the whole decode. Seeking back does not lower it, so rereading
    // the same region still uses up the limit.
    juce::int64 bytesRead = 0;
    juce::int64 readLimit = 0;
};

int readFromStream(void* opaque, uint8_t* buffer, int size)
{
    auto& source = *static_cast<StreamSource*>(opaque);
    // The limit is tested before a read, so the total can pass it by at most one call's worth.
    // FFmpeg then sees an ordinary end of file, and what was decoded so far is kept.
    if (source.bytesRead >= source.readLimit)
        return AVERROR_EOF;
    const int n = source.in->read(buffer, size);
    // A read callback must report the end as AVERROR_EOF, not 0. A stream error takes the same
    // path and ends the input early.
    if (n <= 0)
        return AVERROR_EOF;
    source.bytesRead += n;
    return n;
}

int64_t seekStream(void* opaque, int64_t offset, int whence)
{
    auto* in = static_cast<StreamSource*>(opaque)->in;
    const juce::int64 total = in->getTotalLength();
    // FFmpeg also uses the seek callback to ask for the total size; that query must not move the
    // position. A negative total means the length is unknown.
    if (whence & AVSEEK_SIZE)
        return total >= 0 ? total : AVERROR(ENOSYS);

    juce::int64 target = 0;
    // AVSEEK_FORCE is a hint that can be combined with the origin, so it is masked off before the
    // comparison.
    switch (whence & ~AVSEEK_FORCE)
    {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = in->getPosition() + offset;
        break;
    case SEEK_END:
        if (total < 0)
            return AVERROR(ENOSYS);
        target = total + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (target < 0)
        return AVERROR(EINVAL);
    return in->setPosition(target) ? in->getPosition() : AVERROR(EIO);
}

// Containers may refer to other files (external data references); never follow them.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    // A negative result makes the demuxer treat the referenced file as unavailable.
    return AVERROR(EPERM);
}

// Index counts samples, not bytes, within the plane or interleaved block at data. Integers are
// divided by half their range, so 16-bit -32768 becomes -1.0 and 32767 just under 1.0; unsigned
// 8-bit is first centred on 128. Float input passes unscaled and may exceed 1.0.
float sampleToFloat(const uint8_t* data, int index, int format)
{
    switch (format)
    {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
        return (float(data[index]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
        return float(reinterpret_cast<const int16_t*>(data)[index]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
        return float(double(reinterpret_cast<const int32_t*>(data)[index]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
        return float(double(reinterpret_cast<const int64_t*>(data)[index]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
        return reinterpret_cast<const float*>(data)[index];
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
        return float(reinterpret_cast<const double*>(data)[index]);
    default:
        return 0.0f;
    }
}

// Must accept the same formats sampleToFloat converts: one accepted here but missing there would
// decode as silence.
bool isKnownSampleFormat(int format)
{
    switch (format)
    {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
        return true;
    default:
        return false;
    }
}

// One vector per channel, each holding length samples once decoding has finished.
struct DecodedAudio
{
    double sampleRate = 0.0;
    std::vector<std::vector<float>> channels;
    juce::int64 length = 0;
};

// Owns every FFmpeg object of one decode and frees them in the right order on any exit.
class Decoder
{
  public:
    explicit Decoder(juce::InputStream& in) : source{&in}
    {
        // An unknown length counts as zero, which leaves just the slack as the read limit.
        const juce::int64 total = std::max<juce::int64>(0, in.getTotalLength());
        source.readLimit = maxReadsOfTheFile * total + readSlackBytes;
    }

    // The io context outlives the format context that reads through it. Its buffer is freed
    // through io->buffer because FFmpeg may have swapped the one allocated in open(). The FFmpeg
    // free calls accept null pointers, so a partly completed open() needs no special handling.
    ~Decoder()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io != nullptr)
        {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    bool decode(double maxSeconds, DecodedAudio& out)
    {
        if (!open())
            return false;

        const int channelCount = codec->ch_layout.nb_channels;
        const double rate = double(codec->sample_rate);
        if (channelCount < 1 || channelCount > FfmpegAudioFormat::maxChannels || !(rate > 0.0) ||
            rate > FfmpegAudioFormat::maxSampleRate)
            return false;

        // Seconds become whole frames, and a negative limit becomes zero. The 9.0e15 cap keeps the
        // conversion to a 64-bit integer in range. The sample budget is shared by the channels: 30
        // seconds of 48000 Hz stereo asks for 1440000 frames, well under the 33554432 that 2
        // channels allow.
        const double bySeconds = std::floor(std::max(0.0, maxSeconds) * rate);
        maxFrames = std::min<juce::int64>(juce::int64(std::min(bySeconds, 9.0e15)),
                                          FfmpegAudioFormat::maxDecodedSamples / channelCount);
        out.sampleRate = rate;
        out.channels.assign(size_t(channelCount), {});
        out.length = 0;

        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (packet == nullptr || frame == nullptr)
            return false;

        juce::int64 packets = 0;
        int failures = 0;
        bool going = maxFrames > 0;
        while (going && packets < maxPackets && failures < maxConsecutiveFailures)
        {
            if (av_read_frame(format, packet) < 0)
                break;
            ++packets;
            // Packets of other streams are dropped but still count towards maxPackets.
            if (packet->stream_index == streamIndex)
            {
                if (avcodec_send_packet(codec, packet) < 0)
                    ++failures;
                else
                {
                    const juce::int64 before = out.length;
                    going = drainFrames(out);
                    // A packet that is accepted but yields no samples also counts as a failure.
                    // Decoders may need a few packets before their first output, which the limit
                    // on consecutive failures tolerates; any output resets the count.
                    failures = out.length > before ? 0 : failures + 1;
                }
            }
            av_packet_unref(packet);
        }
        // A null packet tells the decoder that the input has ended, so it releases frames it was
        // holding back. This is skipped once drainFrames has asked to stop.
        if (going && avcodec_send_packet(codec, nullptr) >= 0)
            drainFrames(out);

        return out.length > 0;
    }

  private:
    bool open()
    {
        auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
        if (buffer == nullptr)
            return false;
        // The 0 makes the context read-only, hence no write callback. From here on the buffer
        // belongs to io, while before that a failure has to free it directly.
        io = avio_alloc_context(buffer, ioBufferSize, 0, &source, readFromStream, nullptr, seekStream);
        if (io == nullptr)
        {
            av_free(buffer);
            return false;
        }

        format = avformat_alloc_context();
        if (format == nullptr)
            return false;
        format->pb = io;
        // Keeps avformat_close_input from closing io, which the destructor frees itself.
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        format->io_open = refuseNestedOpen;
        // The format context frees this string along with itself, so it needs an FFmpeg-allocated
        // copy rather than the constant.
        format->format_whitelist = av_strdup(allowedDemuxers);
        if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0)
            return false; // the context has been freed and nulled

        if (avformat_find_stream_info(format, nullptr) < 0)
            return false;

        const AVCodec* decoderCodec = nullptr;
        streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoderCodec, 0);
        if (streamIndex < 0 || decoderCodec == nullptr)
            return false;

        codec = avcodec_alloc_context3(decoderCodec);
        if (codec == nullptr)
            return false;
        // Hands over the stream's parameters, including any codec setup data, which must be in
        // place before avcodec_open2.
        if (avcodec_parameters_to_context(codec, format->streams[streamIndex]->codecpar) < 0)
            return false;
        // Keeps decoding on the calling thread.
        codec->thread_count = 1;
        return avcodec_open2(codec, decoderCodec, nullptr) >= 0;
    }

    // Appends every frame the decoder has ready. Returns false once decoding must stop: the
    // bound is reached or the stream changed its layout midway.
    bool drainFrames(DecodedAudio& out)
    {
        for (;;)
        {
            // Looping until this fails empties the decoder, so it has room for the next packet
            // decode() sends.
            const int result = avcodec_receive_frame(codec, frame);
            if (result < 0)
                return true; // needs more input, or drained

            const int channelCount = int(out.channels.size());
            const bool sameLayout = frame->ch_layout.nb_channels == channelCount &&
                                    frame->sample_rate == int(out.sampleRate) &&
                                    isKnownSampleFormat(frame->format);
            if (!sameLayout)
            {
                av_frame_unref(frame);
                return false;
            }

            const int fmt = frame->format;
            const bool planar = av_sample_fmt_is_planar(AVSampleFormat(fmt)) != 0;
            // Trims the last frame to the bound: with maxFrames 1440000 and 1439744 already
            // stored, a 1024-sample frame gives 256.
            const int count = int(std::min<juce::int64>(frame->nb_samples, maxFrames - out.length));
            for (int c = 0; c < channelCount; ++c)
            {
                auto& dest = out.channels[size_t(c)];
                // Planar frames keep each channel in its own plane; interleaved ones keep all in
                // plane 0, where stereo sample 3 of channel 1 sits at index 3 * 2 + 1 = 7.
                // extended_data also covers layouts with more channels than the fixed data array
                // holds.
                const uint8_t* src = frame->extended_data[planar ? c : 0];
                for (int i = 0; i < count; ++i)
                    dest.push_back(sampleToFloat(src, planar ? i : i * channelCount + c, fmt));
            }
            out.length += std::max(0, count);
            av_frame_unref(frame);
            if (out.length >= maxFrames)
                return false;
        }
    }

    StreamSource source;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    juce::int64 maxFrames = 0;
};

class FfmpegAudioReader : public juce::AudioFormatReader
{
  public:
    FfmpegAudioReader(juce::InputStream* in, DecodedAudio&& decoded)
        : AudioFormatReader(in, "FFmpeg audio"), audio(std::move(decoded))
    {
        sampleRate = audio.sampleRate;
        numChannels = unsigned(audio.channels.size());
        lengthInSamples = audio.length;
        // JUCE passes int pointers to readSamples; with floating-point data flagged, callers take
        // their contents as 32-bit floats.
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        // Samples that exist from the start position on, clamped to the request. With 1000 stored,
        // a request for 256 from 900 copies 100 and fills the other 156 with zeros.
        const juce::int64 available =
            juce::jlimit<juce::int64>(0, numSamples, audio.length - startSampleInFile);
        for (int c = 0; c < numDestChannels; ++c)
        {
            // JUCE callers pass null for channels they don't want.
            if (destChannels[c] == nullptr)
                continue;
            auto* dest = reinterpret_cast<float*>(destChannels[c]) + startOffsetInDestBuffer;
            // Destination channels beyond the file's own, and requests wholly past the end, get
            // silence.
            if (c < int(audio.channels.size()) && available > 0)
                std::memcpy(dest, audio.channels[size_t(c)].data() + startSampleInFile,
                            size_t(available) * sizeof(float));
            else
                std::fill(dest, dest + numSamples, 0.0f);
            if (available > 0)
                std::fill(dest + available, dest + numSamples, 0.0f);
        }
        return true;
    }

  private:
    DecodedAudio audio;
};
} // namespace

FfmpegAudioFormat::FfmpegAudioFormat(double maxSecondsToDecode)
    : AudioFormat("FFmpeg audio", juce::StringArray{".m4a", ".aac", ".caf"}), maxSeconds(maxSecondsToDecode)
{
}

juce::AudioFormatReader* FfmpegAudioFormat::createReaderFor(juce::InputStream* sourceStream,
                                                            bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;

    DecodedAudio decoded;
    bool ok = false;
    try
    {
        // The decoder only borrows the stream and is destroyed at the end of this block, before a
        // reader takes the stream over.
        Decoder decoder(*sourceStream);
        ok = decoder.decode(maxSeconds, decoded);
    }
    catch (const std::bad_alloc&)
    {
        ok = false;
    }

    // The reader owns the stream from here and deletes it with itself. On failure the stream stays
    // with the caller unless deletion was requested.
    if (ok)
        return new FfmpegAudioReader(sourceStream, std::move(decoded));

    if (deleteStreamIfOpeningFails)
        delete sourceStream;
    return nullptr;
}
