// libsndfile (with libFLAC, libvorbis and mpg123 beneath it) for the containers it reads:
// wav, aiff, flac, ogg and mp3.
#include "processor/decoder/audio_source.h"

#include <sndfile.h>

#include <memory>
#include <vector>

namespace
{
constexpr std::int64_t chunkFrames = 8192;

struct Closer
{
    void operator()(SNDFILE* file) const { sf_close(file); }
};

bool isPcm(int subtype)
{
    switch (subtype)
    {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        return true;
    default:
        return false;
    }
}

bool isPlainFloat(int subtype)
{
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

// Only what each extension stands for is read: the same bytes under another name are refused.
bool isExpected(const std::string& container, int format)
{
    const int type = format & SF_FORMAT_TYPEMASK;
    const int subtype = format & SF_FORMAT_SUBMASK;
    if (container == "wav")
        return (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_RF64) &&
               (isPcm(subtype) || isPlainFloat(subtype));
    if (container == "aiff")
        return type == SF_FORMAT_AIFF && (isPcm(subtype) || isPlainFloat(subtype));
    if (container == "flac")
        return type == SF_FORMAT_FLAC && isPcm(subtype);
    if (container == "ogg")
        return type == SF_FORMAT_OGG && subtype == SF_FORMAT_VORBIS;
    if (container == "mp3")
        return type == SF_FORMAT_MPEG &&
               (subtype == SF_FORMAT_MPEG_LAYER_I || subtype == SF_FORMAT_MPEG_LAYER_II ||
                subtype == SF_FORMAT_MPEG_LAYER_III);
    return false;
}
} // namespace

bool decodeInput(int fd, const std::string& container, FrameSink& sink)
{
    SF_INFO info{};
    std::unique_ptr<SNDFILE, Closer> file(sf_open_fd(fd, SFM_READ, &info, SF_FALSE));
    if (file == nullptr || !isExpected(container, info.format))
        return false;
    if (!sink.begin(info.channels, double(info.samplerate), std::int64_t(info.frames)))
        return false;

    // libsndfile scales integer samples by a power of two (full scale of their own width), so
    // they come out exactly as the fixed-point fractions takes saved before were read back as.
    std::vector<float> frames(size_t(chunkFrames) * size_t(info.channels));
    for (;;)
    {
        const sf_count_t got = sf_readf_float(file.get(), frames.data(), chunkFrames);
        if (got <= 0 || !sink.append(frames.data(), got))
            break;
    }
    return sink.framesTaken() > 0;
}
