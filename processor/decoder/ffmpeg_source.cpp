// FFmpeg for the compressed containers libsndfile does not read: m4a, caf and aac.
#include "processor/decoder/audio_source.h"

// Decodes one audio stream from an open descriptor into interleaved float frames for a FrameSink.
// decodeInput admits the request, then a Decoder on its stack does the work: open() builds the
// chain from the descriptor through I/O callbacks to demuxer and codec, decode() announces the
// format and feeds packets, and drainFrames() converts what comes out. The sink's frame count is
// the measure of progress, both for giving up on a failing file and for the final result. FFmpeg
// holds a pointer to the Decoder's FileSource, so a Decoder must not move once opened.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

namespace
{
constexpr int ioBufferSize = 32768;
// Demuxers that serve the three extensions; anything else a probe might pick (playlists,
// concatenation scripts, image sequences) could open further files and is refused.
constexpr const char* allowedDemuxers = "mov,mp4,m4a,aac,caf";
// A file whose packets keep failing to decode, or that yields packets without end, is damaged.
constexpr int maxConsecutiveFailures = 256;
// 4,194,304 packets, counted over all streams of the file, not just the audio stream.
constexpr std::int64_t maxPackets = std::int64_t(1) << 22;

// A container's tables may point many packets at the same bytes; reading stops once this much
// more than the file itself has been read.
constexpr std::int64_t readSlackBytes = std::int64_t(16) << 20;
constexpr std::int64_t maxReadsOfTheFile = 8;

struct FileSource
{
    int fd;
    std::int64_t length = 0;
    // A running total that seeking back does not reduce, so bytes read twice count twice.
    std::int64_t bytesRead = 0;
    std::int64_t readLimit = 0;
};

int readFromFile(void* opaque, uint8_t* buffer, int size)
{
    auto& source = *static_cast<FileSource*>(opaque);
    // Tested before the read, so the total may pass the limit by at most one read.
    if (source.bytesRead >= source.readLimit)
        return AVERROR_EOF;
    ssize_t n = 0;
    do
        n = read(source.fd, buffer, size_t(size));
    while (n < 0 && errno == EINTR);
    // A read error ends the input just as the end of the file does. FFmpeg expects AVERROR_EOF
    // here, not 0.
    if (n <= 0)
        return AVERROR_EOF;
    source.bytesRead += n;
    return int(n);
}

int64_t seekFile(void* opaque, int64_t offset, int whence)
{
    const auto& source = *static_cast<FileSource*>(opaque);
    // A size query, which must answer without moving the file position.
    if (whence & AVSEEK_SIZE)
        return source.length;
    // AVSEEK_FORCE is a flag added to the origin; left in, it would fail the comparison below.
    const int origin = whence & ~AVSEEK_FORCE;
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)
        return AVERROR(EINVAL);
    const off_t position = lseek(source.fd, off_t(offset), origin);
    return position < 0 ? AVERROR(EINVAL) : int64_t(position);
}

// Containers may refer to other files (external data references); never follow them.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// `index` counts samples, not bytes, and the caller picks the plane, so packed and planar variants
// share a case. Integers are scaled by half their range: for S16, -32768 gives -1.0 and 16384
// gives 0.5; for U8, 128 gives 0. Floating-point samples pass unscaled and may exceed 1.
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

// Keep in step with sampleToFloat: a format accepted here but not handled there would decode as
// silence.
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

// Owns every FFmpeg object of one decode and frees them in the right order on any exit.
class Decoder
{
  public:
    Decoder(int fd, std::int64_t length) : source{fd, length}
    {
        // A 10 MiB file, for example, may be read up to 8 * 10 + 16 = 96 MiB in total.
        source.readLimit = maxReadsOfTheFile * length + readSlackBytes;
    }

    ~Decoder()
    {
        // These calls accept null pointers, so this also works after open() gave up halfway. The
        // demuxer goes before `io`, which it reads through and, being custom, does not free.
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io != nullptr)
        {
            // Freed through the context because FFmpeg may have replaced the buffer allocated in
            // open().
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    bool decode(FrameSink& sink)
    {
        if (!open())
            return false;

        channelCount = codec->ch_layout.nb_channels;
        sampleRate = codec->sample_rate;
        if (!sink.begin(channelCount, double(sampleRate), 0))
            return false;

        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (packet == nullptr || frame == nullptr)
            return false;

        std::int64_t packets = 0;
        int failures = 0;
        bool going = true;
        while (going && packets < maxPackets && failures < maxConsecutiveFailures)
        {
            if (av_read_frame(format, packet) < 0)
                break;
            ++packets;
            if (packet->stream_index == streamIndex)
            {
                if (avcodec_send_packet(codec, packet) < 0)
                    ++failures;
                else
                {
                    const std::int64_t before = sink.framesTaken();
                    going = drainFrames(sink);
                    // A packet that was accepted but yielded no frames counts as a failure too;
                    // one that yields frames resets the count.
                    failures = sink.framesTaken() > before ? 0 : failures + 1;
                }
            }
            av_packet_unref(packet);
        }
        // A null packet makes the codec release the frames it still holds back. Skipped once
        // drainFrames has asked to stop.
        if (going && avcodec_send_packet(codec, nullptr) >= 0)
            drainFrames(sink);

        // Frames delivered before an error or a limit still make the decode a success.
        return sink.framesTaken() > 0;
    }

  private:
    bool open()
    {
        auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
        if (buffer == nullptr)
            return false;
        io = avio_alloc_context(buffer, ioBufferSize, 0, &source, readFromFile, nullptr, seekFile);
        if (io == nullptr)
        {
            av_free(buffer);
            return false;
        }

        format = avformat_alloc_context();
        if (format == nullptr)
            return false;
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        format->io_open = refuseNestedOpen;
        // Must be an FFmpeg allocation, since the format context frees it along with itself.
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
        if (avcodec_parameters_to_context(codec, format->streams[streamIndex]->codecpar) < 0)
            return false;
        // Has to be set before avcodec_open2; it keeps decoding on the calling thread.
        codec->thread_count = 1;
        return avcodec_open2(codec, decoderCodec, nullptr) >= 0;
    }

    // Hands every frame the decoder has ready to the sink. Returns false once decoding must
    // stop: the sink is full or the stream changed its layout midway.
    bool drainFrames(FrameSink& sink)
    {
        for (;;)
        {
            // One packet may yield several frames or none, hence the loop. Real decoding errors
            // also return true, leaving decode() to count them.
            const int result = avcodec_receive_frame(codec, frame);
            if (result < 0)
                return true; // needs more input, or drained

            // The sink was told one channel count and rate in begin() and steps through the data
            // by them.
            const bool sameLayout = frame->ch_layout.nb_channels == channelCount &&
                                    frame->sample_rate == sampleRate && isKnownSampleFormat(frame->format) &&
                                    frame->nb_samples >= 0;
            if (!sameLayout)
            {
                av_frame_unref(frame);
                return false;
            }

            const int fmt = frame->format;
            const bool planar = av_sample_fmt_is_planar(AVSampleFormat(fmt)) != 0;
            const int count = frame->nb_samples;
            interleaved.resize(size_t(count) * size_t(channelCount));
            for (int c = 0; c < channelCount; ++c)
            {
                // extended_data also reaches planes beyond the eight that `data` can hold. In
                // stereo, sample 3 of channel 1 is index 3 of plane 1, or index 7 when packed;
                // both land in interleaved[7].
                const uint8_t* src = frame->extended_data[planar ? c : 0];
                for (int i = 0; i < count; ++i)
                    interleaved[size_t(i) * size_t(channelCount) + size_t(c)] =
                        sampleToFloat(src, planar ? i : i * channelCount + c, fmt);
            }
            av_frame_unref(frame);
            if (!sink.append(interleaved.data(), count))
                return false;
        }
    }

    FileSource source;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    int channelCount = 0;
    int sampleRate = 0;
    std::vector<float> interleaved;
};
} // namespace

bool decodeInput(int fd, const std::string& container, FrameSink& sink)
{
    // The name only admits the request; FFmpeg's probe chooses among the allowed demuxers by
    // itself.
    if (container != "m4a" && container != "caf" && container != "aac")
        return false;
    struct stat info{};
    // The read limit and size queries rely on st_size, which is meaningful for a regular file but
    // not for a pipe.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    av_log_set_level(AV_LOG_QUIET);
    Decoder decoder(fd, std::int64_t(info.st_size));
    return decoder.decode(sink);
}
