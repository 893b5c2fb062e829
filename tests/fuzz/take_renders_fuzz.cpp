// The four renders of a take with hostile restored takes, at every host rate family, with and
// without the microphone model and across the proximity amounts the worker can ask for: four
// finite renders of the host length each.
#include "fuzz_support.h"
#include "processor/voicing_kernels.h"
#include "renders/mic_model_settings.h"
#include "renders/take_renders.h"

#include <cmath>
#include <memory>

namespace
{
const double hostRates[] = {48000.0, 44100.0, 96000.0, 88200.0, 8000.0, 192000.0};
// Lengths at 48 kHz around the mic model's (4096) and the finish chain's (8192) shortest inputs.
const std::size_t lengths48k[] = {1, 2, 4095, 4096, 4097, 8191, 8192, 8193, 16384, 48000, 72000};
const double proximities[] = {0.0, 0.2, 1.0, 0.34};
const double distancesM[] = {0.1525, 0.2, 0.3};
std::vector<float> kernel;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kernel = loadVoicingKernel(voicingKernelForRate(48000.0));
    if (fuzz::seedFolder() != nullptr)
        for (std::uint8_t l = 0; l < std::size(lengths48k); ++l)
        {
            const std::vector<std::uint8_t> seed = {std::uint8_t(l % 3), l, std::uint8_t(l % 2), std::uint8_t(l),
                                                    std::uint8_t(l), std::uint8_t(2 + l % 4), std::uint8_t(l * 5),
                                                    0x00, 0x08, 0, 0, 0, 0x80, 0x3f, 0x30, 0x00, 7, 0xff,
                                                    0x00, 0x01, 0, 0, 0, 0, 0x20, 0x00};
            fuzz::writeSeed("length-" + std::to_string(lengths48k[l]), seed);
        }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    fuzz::Bytes in(data, size);
    const double hostRate = in.pick(hostRates);
    const std::uint8_t lengthCode = in.u8();
    const std::size_t length48k = lengthCode < 2 * std::size(lengths48k)
                                      ? lengths48k[lengthCode % std::size(lengths48k)]
                                      : 1 + in.u24() % 96000;
    const std::uint8_t model = in.u8();
    const double proximity = in.pick(proximities);
    const double distance = in.pick(distancesM);
    // The host length the worker gives: the input's, which matches the restored take, or one
    // sample off either way.
    const auto matching = std::int64_t(std::llround(double(length48k) * hostRate / 48000.0));
    const std::int64_t offset[] = {0, 1, -1};
    const auto hostLength = std::size_t(std::max<std::int64_t>(1, matching + offset[(model >> 4) % 3]));
    const std::vector<float> restored = fuzz::hostileSignal(in, length48k);

    std::unique_ptr<MicModelSettings> settings;
    if (model % 4 != 3)
        settings = std::make_unique<MicModelSettings>(makeMicModelSettings(model % 4, 0.0, distance));
    ProgressCallback progress = [](float p)
    {
        fuzz::require(std::isfinite(p) && p >= 0.0f && p <= 1.0f, "progress out of 0..1");
        return true;
    };
    const TakeRenders renders = renderTakeRenders(restored, kernel, hostRate, hostLength, progress, settings.get(),
                                                  settings == nullptr ? proximity : 0.0);
    for (const auto* render : {&renders.restored, &renders.voiced, &renders.finished, &renders.voicedFinished})
    {
        fuzz::require(render->size() == hostLength, "render length",
                      std::to_string(render->size()) + " for " + std::to_string(hostLength));
        fuzz::requireFinite(*render, "render");
    }
    return 0;
}
