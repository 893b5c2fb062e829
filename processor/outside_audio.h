#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

// Audio from outside the plug-in (a dropped file, the take stored in a host's project) is
// decoded by a decoding program shipped beside the plug-in's module, run as a child process
// with a time limit and a bound on what it may send back. A decoder that crashes, loops or
// floods on a damaged file ends or is killed in its own process; the caller just gets false.
struct OutsideAudio
{
    std::vector<float> samples; // one channel
    double sampleRate = 0.0;
};

// A dropped file: the mean of its channels, at most maxSeconds at the file's rate. Only the
// extensions "wav;aif;aiff;flac;mp3;m4a;caf;aac;ogg" are read, each as the format it names.
// False when the file can't be read, holds no samples or the decoding program failed.
bool decodeDroppedFile(const juce::File& file, double maxSeconds, OutsideAudio& out);

// A stored take: the first channel of a FLAC stream in memory, at most maxFrames samples.
bool decodeStoredFlac(const void* data, std::size_t size, juce::int64 maxFrames, OutsideAudio& out);

// How long a decoding program may run before it is killed.
constexpr int decodingTimeLimitMs = 10000;

// For tests: runs `program` in place of every decoding program, with the given time limit,
// for as long as the object lives.
class ScopedDecodingProgram
{
  public:
    ScopedDecodingProgram(const juce::File& program, int timeLimitMs);
    ~ScopedDecodingProgram();
    ScopedDecodingProgram(const ScopedDecodingProgram&) = delete;
    ScopedDecodingProgram& operator=(const ScopedDecodingProgram&) = delete;
};
