// A decoding program: decodes the audio file given as its standard input and writes it, as one
// channel, to its standard output (see decoded_stream.h). The plug-in runs it as a child process
// so that a decoder's crash or endless loop on a damaged file ends this process, not the host.
//
//   mirelane-decode <container> <mean|first> <max frames> <max seconds>
//
// A bound of 0 is no bound from that figure; at least one must be given. Exit status 0 only when
// the whole stream was written.
#include "processor/decoder/audio_source.h"
#include "processor/decoder/decoded_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool limitAddressSpace = false; // the sanitizers reserve terabytes of shadow memory
constexpr bool quiet = false;             // and their reports go to standard error
#else
constexpr bool limitAddressSpace = true;
// The decoders' own complaints about damaged files would end up in the host's log.
constexpr bool quiet = true;
#endif
// Far above what 180 s at the highest rate needs, far below what would trouble the machine.
constexpr rlim_t maxAddressSpace = rlim_t(3) << 30;
// The plug-in kills a program that overruns its time limit; should the plug-in itself be gone,
// this ends an endless loop all the same.
constexpr rlim_t maxCpuSeconds = 60;

bool writeAll(const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Mixes the source to one channel and sends it on in chunks while decoding goes on.
class MonoSink : public FrameSink
{
  public:
    MonoSink(bool meanOfChannels, std::int64_t frameBound, double secondsBound)
        : mean(meanOfChannels), maxFrames(frameBound), maxSeconds(secondsBound)
    {
    }

    bool begin(int channelCount, double rate, std::int64_t announcedFrames) override
    {
        if (channelCount < 1 || std::uint32_t(channelCount) > decoded_stream::maxChannels || !(rate > 0.0) ||
            rate > decoded_stream::maxSampleRate)
            return false;
        channels = channelCount;
        limit = maxFrames > 0 ? maxFrames : INT64_MAX;
        if (maxSeconds > 0.0)
            limit = std::min(limit, std::int64_t(rate * maxSeconds));
        if (limit <= 0)
            return false;

        decoded_stream::Header header{};
        std::memcpy(header.magic, decoded_stream::headerMagic, sizeof header.magic);
        header.channels = std::uint32_t(channelCount);
        header.sampleRate = rate;
        header.expectedFrames = std::uint64_t(std::clamp<std::int64_t>(announcedFrames, 0, limit));
        return writeAll(&header, sizeof header);
    }

    bool append(const float* interleaved, std::int64_t frames) override
    {
        const std::int64_t count = std::max<std::int64_t>(0, std::min(frames, limit - taken));
        for (std::int64_t done = 0; done < count;)
        {
            const auto n = std::int64_t(std::min<std::int64_t>(count - done, std::int64_t(chunk.size() - filled)));
            mix(interleaved + done * channels, chunk.data() + filled, n);
            filled += size_t(n);
            done += n;
            if (filled == chunk.size() && !flush())
                return false;
        }
        taken += count;
        return taken < limit;
    }

    std::int64_t framesTaken() const override { return taken; }

    // Sends what is left and the end of the stream.
    bool finish()
    {
        if (taken <= 0 || !flush())
            return false;
        const std::uint32_t end = 0;
        decoded_stream::Trailer trailer{};
        std::memcpy(trailer.magic, decoded_stream::endMagic, sizeof trailer.magic);
        trailer.frames = std::uint64_t(taken);
        return writeAll(&end, sizeof end) && writeAll(&trailer, sizeof trailer);
    }

  private:
    // The mean adds each channel's share in channel order, each a single-precision division,
    // as the samples of an imported take have always been made.
    void mix(const float* in, float* out, std::int64_t n) const
    {
        const float divisor = float(channels);
        if (!mean)
            for (std::int64_t i = 0; i < n; ++i)
                out[i] = in[i * channels];
        else if (channels == 2)
            for (std::int64_t i = 0; i < n; ++i)
                out[i] = (0.0f + in[2 * i] / divisor) + in[2 * i + 1] / divisor;
        else
            for (std::int64_t i = 0; i < n; ++i)
            {
                float sum = 0.0f;
                for (int c = 0; c < channels; ++c)
                    sum += in[i * channels + c] / divisor;
                out[i] = sum;
            }
    }

    bool flush()
    {
        if (filled == 0)
            return true;
        const auto count = std::uint32_t(filled);
        filled = 0;
        return writeAll(&count, sizeof count) && writeAll(chunk.data(), count * sizeof(float));
    }

    bool mean;
    std::int64_t maxFrames;
    double maxSeconds;
    int channels = 0;
    std::int64_t limit = 0;
    std::int64_t taken = 0;
    std::vector<float> chunk = std::vector<float>(decoded_stream::maxChunkSamples);
    size_t filled = 0;
};

bool parseCount(const char* text, std::int64_t& value)
{
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < 0)
        return false;
    value = parsed;
    return true;
}

bool parseSeconds(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value) && value >= 0.0;
}
} // namespace

int main(int argc, char** argv)
{
    // A crash here is expected now and then: it must not leave core files in the host's folder.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const rlimit cpu{maxCpuSeconds, maxCpuSeconds};
    setrlimit(RLIMIT_CPU, &cpu);
    // Nobody reads the output once the plug-in's thread that started this program is gone.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (limitAddressSpace)
    {
        const rlimit space{maxAddressSpace, maxAddressSpace};
        setrlimit(RLIMIT_AS, &space);
    }

    if (quiet)
    {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
        {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }

    std::int64_t maxFrames = 0;
    double maxSeconds = 0.0;
    if (argc != 5 || !parseCount(argv[3], maxFrames) || !parseSeconds(argv[4], maxSeconds) ||
        (maxFrames == 0 && maxSeconds == 0.0))
        return 2;
    const std::string mode = argv[2];
    if (mode != decoded_stream::meanOfChannels && mode != decoded_stream::firstChannel)
        return 2;

    MonoSink sink(mode == decoded_stream::meanOfChannels, maxFrames, maxSeconds);
    if (!decodeInput(STDIN_FILENO, argv[1], sink) || !sink.finish())
        return 1;
    return 0;
}
