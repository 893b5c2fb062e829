// The finish chain with hostile takes, with and without its saturator: finite output of the
// input's length, progress within 0..1.
#include "fuzz_support.h"
#include "renders/finish_chain.h"

#include <cmath>

namespace
{
// One sample, around the chain's shortest input (8192), its analysis frames and a few seconds.
const std::size_t lengths[] = {1, 2, 1024, 2048, 4096, 8191, 8192, 8193, 12288, 16384, 16385, 24000, 48000, 96000};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (fuzz::seedFolder() != nullptr)
        for (std::uint8_t l = 0; l < std::size(lengths); ++l)
        {
            // Laid out in the order the target reads it: saturate bit, length index, segment count
            // (3 to 6), then two ten-byte segments. The first takes kind l * 7 % 10, so the first
            // ten seeds cover all ten kinds, with length code 4096, value 1.0 and period 50; the
            // second is a square wave. Later segments read past the end as zeros, each a single
            // NaN.
            const std::vector<std::uint8_t> seed = {std::uint8_t(l & 1), l, std::uint8_t(2 + l % 4), std::uint8_t(l * 7),
                                                    0x00, 0x10, 0, 0, 0, 0x80, 0x3f, 0x30, 0x00, 4, 0xff,
                                                    0x00, 0x01, 0, 0, 0, 0, 0x20, 0x00};
            fuzz::writeSeed("length-" + std::to_string(lengths[l]), seed);
        }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    fuzz::Bytes in(data, size);
    const bool saturate = (in.u8() & 1) != 0;
    const std::uint8_t lengthCode = in.u8();
    // Codes 0 to 27 go to the table, so 20 gives entry 6, 8192. Higher codes use three more bytes
    // for a length of 1 to 144000, never zero, which shifts where the signal's recipe starts.
    const std::size_t length = lengthCode < 2 * std::size(lengths) ? lengths[lengthCode % std::size(lengths)]
                                                                  : 1 + in.u24() % 144000;
    if (fuzz::debugging())
        std::fprintf(stderr, "saturate %d length %zu\n", int(saturate), length);
    const std::vector<float> x = fuzz::hostileSignal(in, length);

    const ProgressCallback progress = [](float p)
    {
        fuzz::require(std::isfinite(p) && p >= 0.0f && p <= 1.0f, "progress out of 0..1");
        return true;
    };
    const std::vector<float> y = renderFinishChain(x, progress, saturate);
    fuzz::require(y.size() == x.size(), "finish chain length");
    // Holds even when x itself contains NaN or infinities.
    fuzz::requireFinite(y, "finish chain output");
    return 0;
}
