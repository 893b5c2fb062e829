#include "processor/mirelane_processor.h"
#include "processor/outside_audio.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <vector>

namespace
{
// JUCE's marker of an XML state block ("VC2!").
constexpr juce::uint32 xmlBlockMagic = 0x21324356;

// JUCE's XML parser recurses once per nesting level and expands entities defined in a document
// type declaration recursively, with no limits: a deeply nested or self-referencing document
// overflows the stack. The blocks this processor writes hold about a dozen tags and never a
// declaration ("<!"), so a text with either is not one of ours and is not parsed at all.
constexpr int maxTagsInBlock = 256;
// Their elements nest two deep below the root. The time JUCE's reader takes grows steeply with
// the depth of elements left open (twenty-odd such levels stall it for minutes), so a text nesting
// deeper than this is not one of ours either.
constexpr int maxNestingInBlock = 8;

bool isPlainStateText(const char* text, int length)
{
    int tags = 0, depth = 0;
    bool inTag = false;
    char quote = 0;
    for (int i = 0; i < length; ++i)
    {
        const char c = text[i];
        if (inTag && c != '<')
        {
            if (quote != 0)
                quote = c == quote ? 0 : quote;
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
            {
                inTag = false;
                if (text[i - 1] == '/') // an element closed where it opened
                    --depth;
            }
            continue;
        }
        if (c != '<')
            continue;
        const char next = i + 1 < length ? text[i + 1] : 0;
        if (++tags > maxTagsInBlock || next == '!')
            return false;
        inTag = true;
        quote = 0;
        if (next == '/')
            --depth;
        else if (next != '?' && ++depth > maxNestingInBlock)
            return false;
    }
    return true;
}

// JUCE's XML reader takes the bytes after a multi-byte lead byte as its continuation without
// looking at them, so a broken sequence near the end runs it past the terminator (and its own
// validity check is as lenient). The blocks written here are always well-formed UTF-8.
bool isWellFormedUtf8(const char* text, int length)
{
    for (int i = 0; i < length;)
    {
        const auto lead = static_cast<unsigned char>(text[i++]);
        if (lead < 0x80)
            continue;
        int continuations = lead >= 0xc2 && lead <= 0xdf ? 1 : lead >= 0xe0 && lead <= 0xef ? 2
                                                         : lead >= 0xf0 && lead <= 0xf4 ? 3
                                                                                        : -1;
        if (continuations < 0 || length - i < continuations)
            return false;
        for (; continuations > 0; --continuations)
            if ((static_cast<unsigned char>(text[i++]) & 0xc0) != 0x80)
                return false;
    }
    return true;
}

// The unpacking of juce::AudioProcessor::getXmlFromBinary, with the text checked before parsing.
std::unique_ptr<juce::XmlElement> parseStateBlock(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt(data) != xmlBlockMagic)
        return {};
    const auto declared = int(juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(data, 4)));
    if (declared <= 0)
        return {};
    const char* text = static_cast<const char*>(data) + 8;
    const int length = std::min(sizeInBytes - 8, declared);
    if (!isPlainStateText(text, length) || !isWellFormedUtf8(text, length))
        return {};
    return juce::parseXML(juce::String::fromUTF8(text, length));
}

// A value tree stored by this processor has a handful of attributes per element; more than this
// marks a block made to stall the attribute checks below.
constexpr int maxAttributesPerElement = 1024;

// JUCE decodes a "base64:" attribute by sizing its block from the count before the dot, without
// looking at the text. Whether that count is something the text can actually hold: only plain
// decimal digits, at most what the characters after the dot encode at 6 bits each.
bool isPlausibleBase64Value(const juce::String& value)
{
    const int dot = value.indexOfChar('.');
    if (dot < 0)
        return true; // JUCE keeps such a value as text
    if (dot == 0 || dot > 10)
        return false;
    juce::int64 declared = 0;
    for (int i = 0; i < dot; ++i)
    {
        const auto c = value[i];
        if (c < '0' || c > '9')
            return false;
        declared = declared * 10 + (c - '0');
    }
    const juce::int64 encodable = juce::int64(value.length() - dot - 1) * 6 / 8;
    return declared <= encodable;
}

// Drops every "base64:" attribute whose declared size its text cannot back. Returns false when
// the document is not worth loading at all.
bool dropImplausibleBinaryAttributes(juce::XmlElement& root)
{
    std::vector<juce::XmlElement*> pending{&root};
    while (!pending.empty())
    {
        juce::XmlElement* element = pending.back();
        pending.pop_back();

        const int count = element->getNumAttributes();
        if (count > maxAttributesPerElement)
            return false;
        juce::StringArray doomed;
        for (int i = 0; i < count; ++i)
        {
            const auto& name = element->getAttributeName(i);
            if (name.startsWith("base64:") && !isPlausibleBase64Value(element->getAttributeValue(i)))
                doomed.add(name);
        }
        for (const auto& name : doomed)
            element->removeAttribute(name);

        for (auto* child : element->getChildIterator())
            pending.push_back(child);
    }
    return true;
}

// Rates a host runs at. The stored rate drives every later allocation for a loaded take: the
// length cap below, the rebuild's resampling and the export; a take stored with a rate outside
// this span (missing, zero, negative, absurd) is skipped.
constexpr double minStoredTakeRate = 8000.0;
constexpr double maxStoredTakeRate = 384000.0;

void loadStoredTake(MirelaneProcessor& processor, const juce::ValueTree& stored)
{
    const juce::MemoryBlock* data = stored.getProperty("flac").getBinaryData();
    if (data == nullptr || data->isEmpty())
        return;

    const double rate = stored.getProperty("rate");
    if (!(rate >= minStoredTakeRate && rate <= maxStoredTakeRate))
        return;

    // A genuine take is never longer than the capture buffer at its rate; the FLAC header's own
    // count is not trusted beyond that. The stream comes from a host's project, so it is decoded
    // in a decoding program of its own, like a dropped file.
    const int state = processor.takeState.load();
    if (state == TakeState::capturing || state == TakeState::captured)
        return;
    const auto maxLength = juce::int64(std::ceil(rate * maxTakeSeconds));
    OutsideAudio audio;
    if (!decodeStoredFlac(data->getData(), data->getSize(), maxLength, audio) || audio.samples.empty())
        return;

    auto take = std::make_unique<Take>();
    take->restored = std::move(audio.samples);
    take->timelineStart = static_cast<juce::int64>(stored.getProperty("start"));
    take->sampleRate = rate;

    processor.publishTake(std::move(take),
                          [&processor]
                          {
                              processor.rendersReady.store(false);
                              processor.takeState.store(TakeState::ready);
                              processor.rebuildRenders.store(true);
                          });
}
} // namespace

void MirelaneProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    juce::ValueTree tree = parameters.copyState();
    const juce::ValueTree staleTake = tree.getChildWithName("take");
    if (staleTake.isValid())
        tree.removeChild(staleTake, nullptr);

    const Take* take = currentTake.load();
    if (take != nullptr && !take->restored.empty())
    {
        juce::MemoryBlock flacData;
        {
            auto* stream = new juce::MemoryOutputStream(flacData, false);
            juce::FlacAudioFormat flac;
            std::unique_ptr<juce::AudioFormatWriter> writer(
                flac.createWriterFor(stream, take->sampleRate, 1, 24, {}, 5));
            if (writer != nullptr)
            {
                const float* channels[] = {take->restored.data()};
                writer->writeFromFloatArrays(channels, 1, int(take->restored.size()));
            }
            else
                delete stream;
        }

        juce::ValueTree stored("take");
        stored.setProperty("start", juce::var(take->timelineStart), nullptr);
        stored.setProperty("rate", juce::var(take->sampleRate), nullptr);
        stored.setProperty("flac", juce::var(flacData), nullptr);
        tree.appendChild(stored, nullptr);
    }

    if (auto xml = tree.createXml())
        copyXmlToBinary(*xml, destData);
}

namespace
{
// The value-tree state skips a parameter whose stored value already matches its own, but an on/off
// parameter keeps the raw value it was last given (0.37 reads back as 0.37 while it counts as off):
// after a load every parameter reads back exactly what the state holds.
void settleParametersOnStoredValues(juce::AudioProcessorValueTreeState& state, const juce::ValueTree& tree)
{
    for (const auto& child : tree)
    {
        if (!child.hasType("PARAM"))
            continue;
        const juce::var stored = child.getProperty("value");
        auto* parameter = state.getParameter(child.getProperty("id").toString());
        if (parameter == nullptr || stored.isVoid())
            continue;
        const float normalised = parameter->convertTo0to1((float)(double)stored);
        if (parameter->getValue() != normalised)
            parameter->setValueNotifyingHost(normalised);
    }
}
} // namespace

void MirelaneProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Whatever the host hands over, nothing may escape into it.
    try
    {
        std::unique_ptr<juce::XmlElement> xml = parseStateBlock(data, sizeInBytes);

        if (xml != nullptr && dropImplausibleBinaryAttributes(*xml))
        {
            juce::ValueTree tree = juce::ValueTree::fromXml(*xml);
            xml.reset();

            const juce::ValueTree stored = tree.getChildWithName("take");
            if (stored.isValid())
            {
                loadStoredTake(*this, stored);
                tree.removeChild(stored, nullptr);
            }
            parameters.replaceState(tree);
            settleParametersOnStoredValues(parameters, tree);
        }
    }
    catch (...)
    {
    }

    // A loaded project never starts armed.
    if (auto* capture = parameters.getParameter("capture"))
    {
        capture->setValue(0.0f);
        capture->sendValueChangedMessageToListeners(0.0f);
    }
}
