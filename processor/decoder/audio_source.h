#pragma once

// The decoding library behind one decoding program. decodeInput reads the audio file open on
// `fd` (a regular file, seekable), checks that it is of the expected `container`, and hands its
// audio to the sink. It returns false when the file is not a readable file of that container.
#include <cstdint>
#include <string>

class FrameSink
{
  public:
    virtual ~FrameSink() = default;
    // Called once before any frames, with the length the file announces (0 when unknown). False
    // when the figures are out of bounds: decoding stops.
    virtual bool begin(int channels, double sampleRate, std::int64_t announcedFrames) = 0;
    // Interleaved float frames. False once no more are wanted.
    virtual bool append(const float* interleaved, std::int64_t frames) = 0;
    virtual std::int64_t framesTaken() const = 0;
};

bool decodeInput(int fd, const std::string& container, FrameSink& sink);
