// The microphone model with hostile takes and every voicing type, drive and distance the
// worker can ask for (and some beyond): the output is finite and as long as the input.
#include "fuzz_support.h"
#include "renders/mic_model.h"
#include "renders/mic_model_settings.h"

#include <cmath>

namespace
{
// Around the model's shortest input (4096 samples), its 1024-sample blocks and its filter
// kernel, plus one sample and a few seconds.
const std::size_t lengths[] = {1, 2, 128, 129, 1023, 1024, 1025, 4095, 4096, 4097, 5120, 8192, 48000, 96001};
const double gainsDb[] = {0.0, -24.0, 12.0, 24.0, -120.0};
const double distancesM[] = {0.15, 0.1525, 0.2, 0.3, 0.02, 1.0};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (fuzz::seedFolder() != nullptr)
        for (std::uint8_t l = 0; l < std::size(lengths); ++l)
            for (std::uint8_t type = 0; type < 3; ++type)
            {
                const std::vector<std::uint8_t> seed = {type, 0, std::uint8_t(type + 1), l, std::uint8_t(2 + l % 3),
                                                        std::uint8_t(l * 3), 0x00, 0x04, 0, 0, 0, 0x80, 0x3f,
                                                        0x40, 0x00, 4, 0x00, 0x08, 0, 0, 0, 0, 0x20, 0x00};
                fuzz::writeSeed("length-" + std::to_string(lengths[l]) + "-type-" + std::to_string(type), seed);
            }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    fuzz::Bytes in(data, size);
    const int type = in.u8() % 3;
    const double gainDb = in.pick(gainsDb);
    const double distance = in.pick(distancesM);
    const std::uint8_t lengthCode = in.u8();
    const std::size_t length = lengthCode < 2 * std::size(lengths)
                                   ? lengths[lengthCode % std::size(lengths)]
                                   : 1 + in.u24() % 200000;
    if (fuzz::debugging())
        std::fprintf(stderr, "type %d gain %g dB distance %g m length %zu\n", type, gainDb, distance, length);
    const std::vector<float> x = fuzz::hostileSignal(in, length);

    const MicModelSettings settings = makeMicModelSettings(type, gainDb, distance);
    const std::vector<float> y = applyMicModel(x, settings);
    fuzz::require(y.size() == x.size(), "mic model length");
    fuzz::requireFinite(y, "mic model output");
    return 0;
}
