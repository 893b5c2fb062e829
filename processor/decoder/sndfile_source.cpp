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

    const auto channels = size_t(info.channels);
    std::vector<float> frames(size_t(chunkFrames) * channels);
    // Integer samples become floats as fixed-point fractions of the full 32-bit range, the
    // scale takes saved before this reader were read back with.
    const bool integer = isPcm(info.format & SF_FORMAT_SUBMASK);
    std::vector<int> integers(integer ? frames.size() : 0);
    constexpr float fixedScale = 1.0f / float(0x7fffffff);
    for (;;)
    {
        sf_count_t got = 0;
        if (integer)
        {
            got = sf_readf_int(file.get(), integers.data(), chunkFrames);
            for (size_t i = 0; i < size_t(std::max<sf_count_t>(got, 0)) * channels; ++i)
                frames[i] = float(integers[i]) * fixedScale;
        }
        else
            got = sf_readf_float(file.get(), frames.data(), chunkFrames);
        if (got <= 0 || !sink.append(frames.data(), got))
            break;
    }
    return sink.framesTaken() > 0;
}
