// setStateInformation with whatever a host (or a damaged project file) hands over. Inputs that
// do not start with the block marker are wrapped into a block around them, so the fuzzer can
// work on the XML text itself as well as on the binary framing.
#include "fuzz_support.h"
#include "processor/mirelane_processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <memory>

namespace
{
// Published takes live until their processor goes: a fresh processor every so many inputs
// keeps them from piling up.
constexpr int inputsPerProcessor = 40;
constexpr double hostRate = 48000.0;
constexpr int blockSize = 256;

std::unique_ptr<MirelaneProcessor> makeProcessor()
{
    auto processor = std::make_unique<MirelaneProcessor>();
    processor->stopThread(5000); // the harness runs nothing in the background
    processor->prepareToPlay(hostRate, blockSize);
    return processor;
}

std::vector<std::uint8_t> asBlock(const juce::MemoryBlock& block)
{
    auto* bytes = static_cast<const std::uint8_t*>(block.getData());
    return {bytes, bytes + block.getSize()};
}

std::vector<std::uint8_t> rawBlock(const std::string& text)
{
    std::vector<std::uint8_t> bytes = {0x56, 0x43, 0x32, 0x21};
    const auto n = std::uint32_t(text.size());
    for (int i = 0; i < 4; ++i)
        bytes.push_back(std::uint8_t(n >> (8 * i)));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

void writeSeeds()
{
    if (fuzz::seedFolder() == nullptr)
        return;
    auto processor = makeProcessor();
    juce::MemoryBlock block;
    processor->getStateInformation(block);
    fuzz::writeSeed("no-take", asBlock(block));

    for (const double rate : {48000.0, 44100.0, 8000.0})
    {
        auto take = std::make_unique<Take>();
        for (int i = 0; i < 2400; ++i)
            take->restored.push_back(float(0.5 * std::sin(i * 0.05)));
        take->restored[10] = 1.5f; // clipped by the 24-bit store
        take->sampleRate = rate;
        take->timelineStart = rate == 8000.0 ? -123456789 : 96000;
        processor->publishTake(std::move(take));
        processor->getStateInformation(block);
        fuzz::writeSeed("take-" + std::to_string(int(rate)), asBlock(block));
    }

    // The XML text alone (the harness wraps it), with and without a take.
    const juce::String withTake = juce::AudioProcessor::getXmlFromBinary(block.getData(), int(block.getSize()))
                                      ->toString(juce::XmlElement::TextFormat().singleLine());
    fuzz::writeSeed("take-text", withTake.toRawUTF8(), withTake.getNumBytesAsUTF8());

    // A binary attribute claiming far more than its text holds.
    fuzz::writeSeed("base64-size",
                    rawBlock("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <state><take start=\"0\" "
                             "rate=\"48000.0\" base64:flac=\"4000000000.ABCD\"/></state>"));
    fuzz::writeSeed("base64-garbage",
                    rawBlock("<state><take start=\"x\" rate=\"-1\" base64:flac=\"12.%%%%%%%%%%%%%%%%\"/></state>"));

    // Deep nesting and entity expansion, both refused before parsing.
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    fuzz::writeSeed("deep-nesting", rawBlock("<state>" + deep + "</state>"));
    fuzz::writeSeed("entities", rawBlock("<!DOCTYPE s [<!ENTITY a \"&b;&b;\"><!ENTITY b \"&a;&a;\">]><state>&a;</state>"));

    // The framing: a length field beyond the data, zero, negative.
    auto truncated = asBlock(block);
    truncated.resize(truncated.size() / 2);
    fuzz::writeSeed("cut-in-half", truncated);
    auto negative = asBlock(block);
    negative[7] = 0x80;
    fuzz::writeSeed("negative-length", negative);
}

struct Harness
{
    std::unique_ptr<MirelaneProcessor> processor;
    int inputs = 0;
    juce::AudioBuffer<float> buffer{2, blockSize};
    juce::MidiBuffer midi;
};

Harness* harness = nullptr;

void checkTake(const MirelaneProcessor& processor)
{
    const Take* take = processor.currentTake.load();
    if (take == nullptr)
        return;
    fuzz::require(!take->restored.empty(), "a published take without samples");
    fuzz::require(std::isfinite(take->sampleRate) && take->sampleRate > 0.0, "a take with an unusable rate");
    fuzz::require(double(take->restored.size()) <= std::ceil(take->sampleRate * maxTakeSeconds),
                  "a loaded take longer than the capture buffer");
    fuzz::requireFinite(take->restored, "loaded take");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Never shut down: libFuzzer ends the process with exit(), when JUCE's own statics may
    // already be gone.
    new juce::ScopedJuceInitialiser_GUI;
    writeSeeds();
    harness = new Harness;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (harness->processor == nullptr || ++harness->inputs % inputsPerProcessor == 0)
    {
        harness->processor.reset();
        harness->processor = makeProcessor();
    }
    MirelaneProcessor& p = *harness->processor;

    const bool framed = size >= 4 && data[0] == 0x56 && data[1] == 0x43 && data[2] == 0x32 && data[3] == 0x21;
    if (framed)
        p.setStateInformation(data, int(size));
    else
    {
        const auto block = rawBlock(std::string(reinterpret_cast<const char*>(data), size));
        p.setStateInformation(block.data(), int(block.size()));
    }

    fuzz::require(p.parameters.getRawParameterValue("capture")->load() == 0.0f, "loaded armed");
    for (auto* parameter : p.getParameters())
        fuzz::require(std::isfinite(parameter->getValue()) && parameter->getValue() >= 0.0f &&
                          parameter->getValue() <= 1.0f,
                      "a parameter out of its range", parameter->getName(64).toStdString());
    checkTake(p);

    // What was loaded saves and loads again to the same take.
    const Take* loaded = p.currentTake.load();
    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    p.setStateInformation(saved.getData(), int(saved.getSize()));
    const Take* reloaded = p.currentTake.load();
    if (loaded != nullptr)
    {
        fuzz::require(reloaded != nullptr && reloaded->restored.size() == loaded->restored.size() &&
                          reloaded->timelineStart == loaded->timelineStart &&
                          reloaded->sampleRate == loaded->sampleRate,
                      "a saved take does not load back");
        checkTake(p);
    }

    // The processor keeps working: the take (if any) plays and the output stays finite.
    float overview[84];
    p.computeTakeOverview(overview, 84);
    for (int block = 0; block < 4; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                harness->buffer.setSample(ch, i, 0.25f * float(std::sin(0.01 * (block * blockSize + i))));
        p.processBlock(harness->buffer, harness->midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                fuzz::require(std::isfinite(harness->buffer.getSample(ch, i)), "non-finite output");
    }
    if (p.takeState.load() == TakeState::ready)
        p.takeState.store(TakeState::idle);
    return 0;
}
