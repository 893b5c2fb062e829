// importAudioFile over every accepted extension: the first byte picks the extension, the rest
// is the file. Whatever the file holds, the import either fills the slot with finite samples
// of at most 180 s, or fails with "can't read <name>"; the processor keeps its take and works on.
#include "fuzz_support.h"
#include "processor/mirelane_processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <memory>

namespace
{
const char* const extensions[] = {"wav", "aif", "aiff", "flac", "mp3", "m4a", "caf", "aac", "ogg"};
constexpr int inputsPerProcessor = 200;

struct Harness
{
    std::unique_ptr<MirelaneProcessor> processor;
    const Take* keptTake = nullptr;
    juce::File folder;
    int inputs = 0;
};
Harness* harness = nullptr;

void makeProcessor()
{
    harness->processor.reset();
    harness->processor = std::make_unique<MirelaneProcessor>();
    harness->processor->stopThread(5000);
    auto take = std::make_unique<Take>();
    take->restored.assign(4800, 0.25f);
    harness->keptTake = harness->processor->publishTake(std::move(take));
}

void writeSeeds()
{
    if (fuzz::seedFolder() == nullptr)
        return;
    const juce::File audio(MIRELANE_TEST_AUDIO_DIR);
    for (std::uint8_t e = 0; e < std::size(extensions); ++e)
    {
        juce::MemoryBlock file;
        audio.getChildFile(juce::String("tone.") + extensions[e]).loadFileAsData(file);
        std::vector<std::uint8_t> seed{e};
        auto* bytes = static_cast<const std::uint8_t*>(file.getData());
        // The first part of each file: the fuzzer's inputs stay short, the headers are all there.
        seed.insert(seed.end(), bytes, bytes + std::min<size_t>(file.getSize(), 16384));
        fuzz::writeSeed(std::string("tone-") + extensions[e], seed);
        // The same bytes under another extension: a file that is not what its name says.
        seed[0] = std::uint8_t((e + 4) % std::size(extensions));
        fuzz::writeSeed(std::string("misnamed-") + extensions[e], seed);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Never shut down: libFuzzer ends the process with exit(), when JUCE's own statics may
    // already be gone.
    new juce::ScopedJuceInitialiser_GUI;
    harness = new Harness;
    harness->folder = juce::File::createTempFile("mirelane-import-fuzz");
    harness->folder.createDirectory();
    writeSeeds();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (harness->processor == nullptr || ++harness->inputs % inputsPerProcessor == 0)
        makeProcessor();
    MirelaneProcessor& p = *harness->processor;

    fuzz::Bytes in(data, size);
    const char* extension = extensions[in.u8() % std::size(extensions)];
    const juce::File file = harness->folder.getChildFile(juce::String("dropped.") + extension);
    file.replaceWithData(in.rest(), in.remaining());

    p.takeState.store(TakeState::idle);
    p.failureMessage.clear();
    const bool imported = p.importAudioFile(file);
    file.deleteFile();

    if (imported)
    {
        fuzz::require(p.takeState.load() == TakeState::captured && p.importPending.load(), "import not handed on");
        fuzz::require(!p.importSamples.empty(), "an empty import");
        fuzz::require(std::isfinite(p.importSampleRate) && p.importSampleRate > 0.0 &&
                          p.importSampleRate <= 384000.0,
                      "an import rate out of bounds");
        fuzz::require(double(p.importSamples.size()) <= p.importSampleRate * maxTakeSeconds + 1.0,
                      "an import longer than 180 s");
        fuzz::requireFinite(p.importSamples, "imported samples");
        p.importPending.store(false);
    }
    else
    {
        fuzz::require(p.takeState.load() == TakeState::failed, "a refused import left no failure");
        fuzz::require(p.failureMessage == juce::String("can't read dropped.") + extension, "wrong failure text",
                      p.failureMessage.toStdString());
    }
    fuzz::require(p.currentTake.load() == harness->keptTake, "an import replaced the current take");
    return 0;
}
