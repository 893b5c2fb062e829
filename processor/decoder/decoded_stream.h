#pragma once

// What a decoding program writes to its standard output, read back by the plug-in over a pipe
// (both sides run on the same machine, so figures are in its own byte order):
//   a Header; then chunks, each a uint32 count followed by that many mono float samples; then a
//   chunk of count 0, and a Trailer.
// The samples go out while decoding goes on. The trailer is written only after every sample,
// so a program that crashes or is stopped midway never leaves a stream that reads as complete.
#include <cstdint>

namespace decoded_stream
{
constexpr char headerMagic[8] = {'M', 'Z', 'D', 'E', 'C', 'O', 'D', 'E'};
constexpr char endMagic[8] = {'M', 'Z', 'D', 'O', 'N', 'E', '\0', '\0'};

struct Header
{
    char magic[8];
    std::uint32_t channels; // channels of the source, before they were mixed to one
    std::uint32_t reserved;
    double sampleRate;
    std::uint64_t expectedFrames; // what the file's header announces, within the bounds; 0 if unknown
};
static_assert(sizeof(Header) == 32, "the header is read as raw bytes");

struct Trailer
{
    char magic[8];
    std::uint64_t frames; // all samples of all chunks
};
static_assert(sizeof(Trailer) == 16, "the trailer is read as raw bytes");

// Samples per chunk at most.
constexpr std::uint32_t maxChunkSamples = 1u << 16;

// Beyond these a file's header is damaged or hostile; nothing is allocated for it.
constexpr std::uint32_t maxChannels = 64;
constexpr double maxSampleRate = 384000.0;

// How the program turns the source's channels into one.
constexpr const char* meanOfChannels = "mean";
constexpr const char* firstChannel = "first";
} // namespace decoded_stream
