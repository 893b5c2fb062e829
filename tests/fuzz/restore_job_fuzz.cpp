// The restore job over the identity stand-in model with hostile takes: NaN, infinities,
// denormals, silence, full-scale squares, one sample, and exactly the lengths where its stages
// change behaviour. Its output is finite and as long as the take at 48 kHz.
#include "fuzz_support.h"
#include "restorer/restore_job.h"
#include "restorer/vocal_restorer.h"

#include <cmath>
#include <memory>

namespace
{
const double rates[] = {48000.0, 44100.0, 8000.0, 96000.0, 22050.0, 192000.0, 384000.0, 88200.0};

// Lengths at 48 kHz where a stage starts or stops working: one sample, the de-clipper's runs,
// the analysis windows of the model pass (4096 at a hop of 2048, the blend's 1024 at 256), the
// level envelope's blocks (480) and the spectra's 4096-sample frames and 16384-sample floor.
// (The chunking beyond 24 s takes minutes per input here; the job's own tests cover it.)
const std::size_t lengths48k[] = {1,    2,    3,    96,   97,   255,  256,   480,   1023,  1024,  1025,  2047, 2048,
                                  2049, 2400, 4095, 4096, 4097, 8191, 8192, 16383, 16384, 16385, 24000, 48000, 96000};

// Never freed: the runtime's own statics may be gone when libFuzzer calls exit().
VocalRestorer* restorer = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    restorer = new VocalRestorer(std::string(MIRELANE_TEST_MODELS_DIR) + "/identity.onnx", 2);
    if (fuzz::seedFolder() != nullptr)
    {
        // One seed per length of the table at 48 kHz, each a different hostile mix.
        for (std::uint8_t l = 0; l < std::size(lengths48k); ++l)
        {
            const std::vector<std::uint8_t> seed = {0, l, 0, std::uint8_t(1 + l % 4), std::uint8_t(l), 0x10,
                                                    0x00, 0x00, 0, 0, 0x80, 0x3f, 0x30, 0x00, 4, 0xff,
                                                    0xff, 0xff, 0, 0, 0, 0, 0x60, 0x00};
            fuzz::writeSeed("length-" + std::to_string(lengths48k[l]), seed);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    fuzz::Bytes in(data, size);
    const double rate = in.pick(rates);
    const std::uint8_t lengthCode = in.u8();
    std::size_t length = 0;
    if (lengthCode < 2 * std::size(lengths48k))
        length = std::max<std::size_t>(1, std::size_t(std::llround(double(lengths48k[lengthCode % std::size(lengths48k)]) *
                                                                   rate / 48000.0)) +
                                              (lengthCode >= std::size(lengths48k) ? 1 : 0));
    else
        length = 1 + in.u24() % std::size_t(rate * 2.0);
    const std::vector<float> take = fuzz::hostileSignal(in, length);

    ProgressCallback progress = [](float p)
    {
        fuzz::require(std::isfinite(p) && p >= 0.0f && p <= 1.0f, "progress out of 0..1");
        return true;
    };
    const std::vector<float> restored = restoreVocalTake(*restorer, take, rate, progress, TargetCurve{});

    const double expected = double(length) * 48000.0 / rate;
    fuzz::require(std::abs(double(restored.size()) - expected) <= 2.0, "restored length",
                  std::to_string(restored.size()) + " for " + std::to_string(length) + " at " + std::to_string(rate));
    fuzz::requireFinite(restored, "restored take");
    return 0;
}
