#pragma once

// Shared pieces of the libFuzzer programs: reading a recipe out of the fuzzer's bytes, hostile
// test signals, seeds written on request, and the checks whose failure is a finding.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace fuzz
{
// Reports a finding and stops: libFuzzer keeps the input that got here.
[[noreturn]] inline void fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "fuzz finding: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool condition, const char* what, const std::string& detail = {})
{
    if (!condition)
        fail(what, detail);
}

template <typename Samples>
void requireFinite(const Samples& samples, const char* what)
{
    for (size_t i = 0; i < samples.size(); ++i)
        if (!std::isfinite(samples[i]))
            fail(what, "non-finite sample at " + std::to_string(i) + " of " + std::to_string(samples.size()));
}

// Consumes the fuzzer's bytes front to back; past the end every read gives zeros.
class Bytes
{
  public:
    Bytes(const std::uint8_t* data, size_t size) : p(data), left(size) {}

    std::uint8_t u8()
    {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    }
    std::uint32_t u16() { return std::uint32_t(u8()) | std::uint32_t(u8()) << 8; }
    std::uint32_t u24() { return u16() | std::uint32_t(u8()) << 16; }
    float f32()
    {
        std::uint32_t bits = u16() | u16() << 16;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    template <typename T, size_t N>
    const T& pick(const T (&choices)[N])
    {
        return choices[u8() % N];
    }
    size_t remaining() const { return left; }
    const std::uint8_t* rest() const { return p; }

  private:
    const std::uint8_t* p;
    size_t left;
};

// A signal of `length` samples made of segments, each of one hostile kind: NaN, infinities,
// denormals, silence, full-scale squares, values far beyond full scale, raw floats from the
// input, a loud sine. The segments repeat until the length is filled.
// With MIRELANE_FUZZ_DEBUG set, the recipe of each signal goes to standard error (for working
// out what a saved finding holds).
inline bool debugging()
{
    static const bool on = std::getenv("MIRELANE_FUZZ_DEBUG") != nullptr;
    return on;
}

inline std::vector<float> hostileSignal(Bytes& in, size_t length)
{
    std::vector<float> x(length, 0.0f);
    struct Segment
    {
        std::uint8_t kind;
        size_t length;
        float value;
        std::uint32_t period;
    };
    std::vector<Segment> segments;
    const int count = 1 + in.u8() % 8;
    for (int s = 0; s < count; ++s)
    {
        Segment segment{};
        segment.kind = in.u8();
        const std::uint32_t lengthCode = in.u24();
        segment.length = std::max<size_t>(1, (lengthCode & 0x800000) ? length : lengthCode % (length + 1));
        segment.value = in.f32();
        segment.period = 2 + in.u16() % 4800;
        segments.push_back(segment);
        if (debugging())
            std::fprintf(stderr, "segment kind %d length %zu value %g period %u\n", segment.kind % 10,
                         segment.length, double(segment.value), segment.period);
    }
    size_t i = 0;
    for (size_t s = 0; i < length; s = (s + 1) % segments.size())
    {
        const Segment& segment = segments[s];
        const size_t end = std::min(length, i + segment.length);
        for (size_t k = 0; i < end; ++i, ++k)
        {
            float v = 0.0f;
            switch (segment.kind % 10)
            {
            case 0: v = std::numeric_limits<float>::quiet_NaN(); break;
            case 1: v = (k & 1) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity(); break;
            case 2: v = ((k / 3) & 1 ? -1.0f : 1.0f) * 1.0e-40f; break;
            case 3: v = 0.0f; break;
            case 4: v = (k % segment.period) < segment.period / 2 ? 1.0f : -1.0f; break;
            case 5: v = (k % segment.period) < segment.period / 2 ? 3.0e38f : -3.0e38f; break;
            case 6: v = segment.value; break;
            case 7: v = float(std::sin(double(k) * 6.283185307179586 / segment.period)); break;
            case 8: v = (k % segment.period) < segment.period / 2 ? 1.0e4f : -1.0e4f; break;
            default: v = float(std::uint32_t(k * 2654435761u) >> 8) / float(1 << 24) * 2.0f - 1.0f; break;
            }
            x[i] = v;
        }
    }
    return x;
}

// Seeds: when MIRELANE_FUZZ_SEEDS names a folder, each target writes its own seeds there at
// start-up, before libFuzzer reads that folder.
inline const char* seedFolder()
{
    const char* folder = std::getenv("MIRELANE_FUZZ_SEEDS");
    return folder != nullptr && folder[0] != '\0' ? folder : nullptr;
}

inline void writeSeed(const std::string& name, const void* data, size_t size)
{
    const char* folder = seedFolder();
    if (folder == nullptr)
        return;
    std::ofstream out(std::string(folder) + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
}

inline void writeSeed(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    writeSeed(name, bytes.data(), bytes.size());
}
} // namespace fuzz
