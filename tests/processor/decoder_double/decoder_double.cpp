// A stand-in for the decoding programs, misbehaving as MIRELANE_DOUBLE says, so the tests can
// show what the plug-in does when a decoder crashes, hangs, floods or lies.
//   echo           a well-formed stream: every byte of its input as a sample byte / 256, at
//                  8000 Hz, after checking it was started with the decoding programs' arguments
//   crash          reads some input, then dies of SIGSEGV
//   crash-midway   a header and a chunk, then abort()
//   hang           never writes, never exits
//   hang-after-header
//   stay-after-end a well-formed stream, then keeps running
//   fail-after-end a well-formed stream, then exit status 1
//   flood          a header at 8000 Hz, then chunks without end
//   garbage        random bytes without end
//   huge-chunk     a chunk count far beyond a chunk
//   huge-rate      a header at 1e12 Hz
//   many-channels  a header with 0x8002 channels
//   lying-trailer  a trailer whose count is not what was sent
#include "processor/decoder/decoded_stream.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
void put(const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = write(STDOUT_FILENO, p, size);
        if (n <= 0)
            std::_Exit(4);
        p += n;
        size -= size_t(n);
    }
}

void header(double rate, std::uint32_t channels)
{
    decoded_stream::Header h{};
    std::memcpy(h.magic, decoded_stream::headerMagic, sizeof h.magic);
    h.channels = channels;
    h.sampleRate = rate;
    put(&h, sizeof h);
}

void chunk(const std::vector<float>& samples)
{
    const auto count = std::uint32_t(samples.size());
    put(&count, sizeof count);
    put(samples.data(), samples.size() * sizeof(float));
}

void trailer(std::uint64_t frames)
{
    const std::uint32_t end = 0;
    put(&end, sizeof end);
    decoded_stream::Trailer t{};
    std::memcpy(t.magic, decoded_stream::endMagic, sizeof t.magic);
    t.frames = frames;
    put(&t, sizeof t);
}

std::vector<float> inputAsSamples()
{
    std::vector<float> samples;
    unsigned char buffer[4096];
    for (;;)
    {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            samples.push_back(float(buffer[i]) / 256.0f);
    }
    return samples;
}

void wellFormedStream()
{
    const auto samples = inputAsSamples();
    header(8000.0, 1);
    for (size_t start = 0; start < samples.size(); start += decoded_stream::maxChunkSamples)
        chunk(std::vector<float>(samples.begin() + long(start),
                                 samples.begin() + long(std::min(samples.size(), start + decoded_stream::maxChunkSamples))));
    trailer(samples.size());
}

[[noreturn]] void hang()
{
    for (;;)
        pause();
}
} // namespace

int main(int argc, char** argv)
{
    const char* behaviour = std::getenv("MIRELANE_DOUBLE");
    const std::string mode = behaviour != nullptr ? behaviour : "";

    if (mode == "echo")
    {
        // The decoding programs' command line: container, channel use, two bounds.
        const std::string use = argc == 5 ? argv[2] : "";
        if (use != decoded_stream::meanOfChannels && use != decoded_stream::firstChannel)
            return 3;
        wellFormedStream();
        return 0;
    }
    if (mode == "crash")
    {
        inputAsSamples();
        signal(SIGSEGV, SIG_DFL); // a sanitizer's handler would report the crash at length
        raise(SIGSEGV);
    }
    if (mode == "crash-midway")
    {
        header(8000.0, 1);
        chunk(std::vector<float>(100, 0.5f));
        signal(SIGABRT, SIG_DFL);
        std::abort();
    }
    if (mode == "hang")
        hang();
    if (mode == "hang-after-header")
    {
        header(8000.0, 1);
        hang();
    }
    if (mode == "stay-after-end")
    {
        wellFormedStream();
        close(STDOUT_FILENO);
        hang();
    }
    if (mode == "fail-after-end")
    {
        wellFormedStream();
        return 1;
    }
    if (mode == "flood")
    {
        header(8000.0, 1);
        const std::vector<float> samples(decoded_stream::maxChunkSamples, 0.25f);
        for (;;)
            chunk(samples);
    }
    if (mode == "garbage")
    {
        std::mt19937 random(11);
        std::vector<std::uint32_t> noise(4096);
        for (;;)
        {
            for (auto& x : noise)
                x = random();
            put(noise.data(), noise.size() * sizeof(std::uint32_t));
        }
    }
    if (mode == "huge-chunk")
    {
        header(8000.0, 1);
        const std::uint32_t count = 0xfffffff0u;
        put(&count, sizeof count);
        hang();
    }
    if (mode == "huge-rate")
    {
        header(1.0e12, 1);
        chunk(std::vector<float>(100, 0.5f));
        trailer(100);
        return 0;
    }
    if (mode == "many-channels")
    {
        header(8000.0, 0x8002);
        chunk(std::vector<float>(100, 0.5f));
        trailer(100);
        return 0;
    }
    if (mode == "lying-trailer")
    {
        header(8000.0, 1);
        chunk(std::vector<float>(100, 0.5f));
        trailer(99);
        return 0;
    }
    return 5;
}
