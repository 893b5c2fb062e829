/*
 * Checks that a processor's saved state loads back, and that a damaged block loads as much as can
 * be rescued: parameters and take, parameters alone, or nothing. The helpers take the XML text out
 * of a saved block and frame edited text again, so a test can change one attribute of a genuine
 * project and hand the result to setStateInformation. One project, built on first use and then
 * shared, is the base of these edits, while the loading side is a new processor for each case.
 */
#include "take_io_test_helpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <random>

namespace
{
// Has to differ from 0.5, which the damaged-block test expects of "finish" when no parameters
// load; with equal values a load that did nothing would pass.
constexpr float sourceFinish = 0.25f;

juce::MemoryBlock saveState(MirelaneProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

// Bytes 0 to 3 are the magic number, bytes 4 to 7 the little-endian length of the text, and the
// text starts at byte 8. Nothing is checked here, so the block must hold at least its header and
// the announced text.
juce::String xmlTextOf(const juce::MemoryBlock& block)
{
    const auto n = juce::ByteOrder::littleEndianInt(static_cast<const char*>(block.getData()) + 4);
    return juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, int(n));
}

// A negative `lengthField` means the true byte count of the text. To store a negative length, pass
// its unsigned form: 0xffffffffu arrives as 4294967295, counts as given, and narrows to -1 when
// written.
juce::MemoryBlock pack(const juce::String& text, juce::int64 lengthField = -1)
{
    juce::MemoryOutputStream out;
    out.writeInt(0x21324356);
    out.writeInt(int(lengthField >= 0 ? lengthField : juce::int64(text.getNumBytesAsUTF8())));
    out.write(text.toRawUTF8(), text.getNumBytesAsUTF8());
    // The closing zero is not counted in the length field, so a block is 4 + 4 + 1 = 9 bytes
    // larger than its text.
    out.writeByte(0);
    return out.getMemoryBlock();
}

// The same framing around raw bytes, which need not be valid UTF-8.
juce::MemoryBlock packBytes(const std::string& bytes)
{
    juce::MemoryOutputStream out;
    out.writeInt(0x21324356);
    // Here the length is the true byte count, so a case built on this function fails because of
    // its bytes and not because of the framing.
    out.writeInt(int(bytes.size()));
    out.write(bytes.data(), bytes.size());
    out.writeByte(0);
    return out.getMemoryBlock();
}

// Replaces the value of `attribute` in the first element that carries it; a void value removes it.
juce::String withAttribute(const juce::String& xml, const juce::String& attribute, const juce::var& value)
{
    // The leading space and the trailing `="` make the search match a whole attribute name, so
    // "rate" cannot match the tail of a longer one.
    const juce::String marker = " " + attribute + "=\"";
    const int start = xml.indexOf(marker);
    // A fatal assertion needs a function returning void, so this one only records the failure. The
    // text returned after a miss is meaningless, but the test has already failed by then.
    EXPECT_GE(start, 0) << attribute;
    const int valueStart = start + marker.length();
    const int valueEnd = xml.indexOfChar(valueStart, '"');
    // The cut runs from the space before the name to just past the closing quote: removing "start"
    // from `<take start="99" rate="1">` leaves `<take rate="1">`.
    if (value.isVoid())
        return xml.substring(0, start) + xml.substring(valueEnd + 1);
    // The value goes in without XML escaping, so it must not hold a quote unless broken XML is
    // wanted.
    return xml.substring(0, valueStart) + value.toString() + xml.substring(valueEnd);
}

// Encodes mono samples as 24-bit FLAC. The header says 48000 Hz whatever rate the take's "rate"
// attribute gives, so a test can make the two disagree.
juce::MemoryBlock flacOf(const std::vector<float>& samples)
{
    juce::MemoryBlock data;
    {
        // The inner scope destroys the writer before `data` is returned. That finishes the FLAC
        // stream and trims the block to the bytes written; returned earlier, the data would be
        // incomplete.
        juce::FlacAudioFormat flac;
        // The writer owns the raw output stream and deletes it, while the stream only refers to
        // `data`, which therefore has to outlive both.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor(new juce::MemoryOutputStream(data, false), 48000.0, 1, 24, {}, 5));
        const float* channels[] = {samples.data()};
        writer->writeFromFloatArrays(channels, 1, int(samples.size()));
    }
    return data;
}

std::vector<float> noise(size_t length, float amplitude, unsigned seed)
{
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> v(length);
    for (auto& x : v)
        x = uniform(random);
    return v;
}

// A saved project: "finish" at 0.25 and a 0.5 s take.
struct SavedProject
{
    SavedProject()
    {
        auto source = makeQuietProcessor();
        setPlainValue(*source, "finish", sourceFinish);
        auto take = std::make_unique<Take>();
        take->restored = noise(22050, 0.9f, 1);
        take->sampleRate = 44100.0;
        take->timelineStart = 99;
        publishReadyTake(*source, std::move(take));
        // Saving comes last, since the block has to contain both the changed parameter and the
        // published take.
        block = saveState(*source);
        xml = xmlTextOf(block);
    }
    juce::MemoryBlock block;
    juce::String xml;
};

// The static is built at the first call and stays the same object afterwards. It is const, so a
// test that wants a damaged block edits a copy.
const SavedProject& savedProject()
{
    static const SavedProject project;
    return project;
}

// A processor with "capture" switched on, ready to receive a block.
std::unique_ptr<MirelaneProcessor> makeArmedTarget()
{
    // Starting with "capture" on lets a test see the load switch it off, even for a rejected
    // block; a target where it was already off would prove nothing.
    auto target = makeQuietProcessor();
    setPlainValue(*target, "capture", 1.0f);
    return target;
}
} // namespace

TEST(SavedState, RoundTripKeepsTheTakeWithinTwentyFourBitsAndStartAndRateExactly)
{
    auto source = makeQuietProcessor();
    setPlainValue(*source, "finish", 0.731f);
    setPlainValue(*source, "distance", 22.5f);
    setPlainValue(*source, "capture", 1.0f);
    auto take = std::make_unique<Take>();
    take->restored = noise(48000, 0.99f, 2);
    take->restored[10] = 1.7f; // beyond full scale: clipped by the conversion
    take->restored[11] = -3.0f;
    // This start needs more than 32 bits, so passing it through an int on the way would lose it.
    take->timelineStart = juce::int64(1) << 40;
    // The rate is compared exactly below, so its stored text must carry enough digits to give back
    // the same double.
    take->sampleRate = 44123.456789012345;
    take->name = "Demo vocal";
    // The renders are filled so that their absence after the load shows they are dropped, not that
    // there were none to begin with.
    take->voiced = take->voicedFinished = take->finished = take->restored;
    // The take itself is moved away on the next line; this copy keeps the values to compare with.
    const Take saved = *take;
    publishReadyTake(*source, std::move(take));

    const auto block = saveState(*source);
    EXPECT_EQ(block.getSize(), size_t(xmlTextOf(block).getNumBytesAsUTF8()) + 9);
    EXPECT_TRUE(xmlTextOf(block).startsWith("<?xml"));

    auto target = makeQuietProcessor();
    target->setStateInformation(block.getData(), int(block.getSize()));

    const Take* loaded = target->currentTake.load();
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->restored.size(), saved.restored.size());
    // The tolerance is one step of the 24-bit scale, whose largest value is 2^23 - 1 = 8388607.
    // Samples beyond full scale are expected at the limit: 1.7 comes back as 1 and -3 as -1.
    for (size_t i = 0; i < saved.restored.size(); ++i)
        ASSERT_NEAR(loaded->restored[i], juce::jlimit(-1.0f, 1.0f, saved.restored[i]), 1.0 / 8388607.0) << i;
    EXPECT_EQ(loaded->timelineStart, saved.timelineStart);
    EXPECT_EQ(loaded->sampleRate, saved.sampleRate);
    EXPECT_TRUE(loaded->name.isEmpty());
    EXPECT_FALSE(loaded->hasRenders());
    EXPECT_TRUE(loaded->voiced.empty() && loaded->finished.empty());

    // A loaded take counts as ready although it has only its restored samples; the flag for
    // rebuilding the renders must be set along with it.
    EXPECT_EQ(target->takeState.load(), TakeState::ready);
    EXPECT_FALSE(target->rendersReady.load());
    EXPECT_TRUE(target->rebuildRenders.load());
    EXPECT_FLOAT_EQ(plainValue(*target, "finish"), 0.731f);
    EXPECT_FLOAT_EQ(plainValue(*target, "distance"), 22.5f);
    // The source was saved with "capture" on, so this shows that the stored value is overruled.
    EXPECT_EQ(plainValue(*target, "capture"), 0.0f);
}

// Hosts keep these blocks in their projects, so the layout matters beyond our own round trip.
TEST(SavedState, TheTakeIsTheLastChildWithStartRateAndAMonoTwentyFourBitFlac)
{
    const auto xml = juce::parseXML(savedProject().xml);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "state");
    // Ten parameters and the take make eleven children, with the take at index 10.
    ASSERT_EQ(xml->getNumChildElements(), 11);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(xml->getChildElement(i)->getTagName(), "PARAM") << i;
    EXPECT_NE(xml->getChildByAttribute("id", "capture"), nullptr);

    const juce::XmlElement* stored = xml->getChildElement(10);
    EXPECT_EQ(stored->getTagName(), "take");
    ASSERT_EQ(stored->getNumAttributes(), 3);
    EXPECT_EQ(stored->getAttributeName(0), "start");
    EXPECT_EQ(stored->getAttributeValue(0), "99");
    EXPECT_EQ(stored->getAttributeName(1), "rate");
    // Comparing as a number accepts both "44100" and "44100.0" in the text.
    EXPECT_EQ(double(juce::var(stored->getAttributeValue(1))), 44100.0);
    // The "base64:" prefix is how ValueTree marks a binary property in XML; without it the value
    // would be read back as plain text.
    EXPECT_EQ(stored->getAttributeName(2), "base64:flac");

    juce::MemoryBlock flacData;
    // This is MemoryBlock's own text form, a decimal byte count, a dot and then the characters, so
    // a standard base64 decoder would not read it.
    ASSERT_TRUE(flacData.fromBase64Encoding(stored->getAttributeValue(2)));
    juce::FlacAudioFormat flac;
    // The input stream refers to `flacData` without copying it, so the block is declared first and
    // outlives the reader.
    std::unique_ptr<juce::AudioFormatReader> reader(
        flac.createReaderFor(new juce::MemoryInputStream(flacData, false), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->numChannels, 1u);
    EXPECT_EQ(reader->bitsPerSample, 24u);
    EXPECT_EQ(reader->sampleRate, 44100.0);
    EXPECT_EQ(reader->lengthInSamples, 22050);
}

TEST(SavedState, WithoutATakeOnlyParametersAreStoredAndTheCurrentTakeStays)
{
    auto source = makeQuietProcessor();
    setPlainValue(*source, "finish", 0.125f);
    const auto block = saveState(*source);
    EXPECT_FALSE(xmlTextOf(block).contains("<take"));
    // The document is a single line with a space after the declaration. The self-referencing
    // entity case below searches for `?> <state>` and would change nothing if that spacing were
    // different.
    EXPECT_TRUE(xmlTextOf(block).startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <state"));

    auto target = makeArmedTarget();
    auto take = std::make_unique<Take>();
    take->restored.assign(100, 0.5f);
    const Take* existing = publishReadyTake(*target, std::move(take));
    target->setStateInformation(block.getData(), int(block.getSize()));

    // Comparing pointers shows that the very same take is still current, not an equal one put in
    // its place.
    EXPECT_EQ(target->currentTake.load(), existing);
    EXPECT_EQ(target->takeState.load(), TakeState::ready);
    EXPECT_FLOAT_EQ(plainValue(*target, "finish"), 0.125f);
    EXPECT_EQ(plainValue(*target, "capture"), 0.0f);
}

TEST(SavedState, WhileCapturingOrRestoringTheStoredTakeIsIgnoredButParametersLoad)
{
    for (int state : {int(TakeState::capturing), int(TakeState::captured)})
    {
        SCOPED_TRACE(state);
        auto target = makeArmedTarget();
        // The state is set by hand, without a real capture. It must read the same after the load,
        // because accepting the stored take would have turned it to ready.
        target->takeState.store(state);
        const auto& block = savedProject().block;
        target->setStateInformation(block.getData(), int(block.getSize()));
        EXPECT_EQ(target->currentTake.load(), nullptr);
        EXPECT_EQ(target->takeState.load(), state);
        EXPECT_FLOAT_EQ(plainValue(*target, "finish"), sourceFinish);
        EXPECT_EQ(plainValue(*target, "capture"), 0.0f);
    }
}

// Each damaged block loads what it can: the parameters, the take, or neither; "capture" always
// ends up off and nothing escapes setStateInformation.
TEST(SavedState, DamagedBlocksLoadWhatTheyCan)
{
    const auto& project = savedProject();
    const juce::String xml = project.xml;
    // Several cases edit the text with `replace`, which silently returns an unchanged document
    // when nothing matches; this catches a renamed attribute first.
    ASSERT_TRUE(xml.contains("base64:flac=\""));

    // These 12000 bytes are valid as base64 but are not FLAC, so the case gets past the text
    // decoding and fails at the audio format.
    const auto noFlacBytes = noise(3000, 1.0f, 3);
    juce::MemoryBlock notFlac(noFlacBytes.data(), noFlacBytes.size() * sizeof(float));
    // Count and characters can be made to disagree: "4.AAAAA" claims 4 bytes, or 32 bits, while
    // five characters of 6 bits carry only 30.
    const auto withFlac = [&](const juce::String& value)
    { return pack(withAttribute(xml, "base64:flac", value)); };
    // An empty initializer arrives as a void value, which removes the attribute; that is the "rate
    // missing" case.
    const auto withRate = [&](const juce::var& value) { return pack(withAttribute(xml, "rate", value)); };

    struct Case
    {
        const char* label;
        // A function instead of a finished block, so that the block is built inside the loop,
        // where a failure in a helper is reported with the case's label.
        std::function<juce::MemoryBlock()> make;
        bool parametersLoad;
        bool takeLoads;
    };
    // A length field past the end still loads everything, while one that is zero, negative or half
    // the text loads nothing. A fault confined to the take costs only the take; a document that
    // cannot be parsed costs the parameters too.
    const std::vector<Case> cases = {
        {"intact", [&] { return project.block; }, true, true},
        {"empty", [] { return juce::MemoryBlock(); }, false, false},
        {"header only", [&] { return juce::MemoryBlock(project.block.getData(), 8); }, false, false},
        {"wrong magic",
         [&]
         {
             // The magic starts with byte 0x56, so 'X' (0x58) spoils it while length and text stay
             // intact.
             auto b = project.block;
             b[0] = 'X';
             return b;
         },
         false, false},
        {"length field zero", [&] { return pack(xml, 0); }, false, false},
        {"length field negative", [&] { return pack(xml, 0xffffffffu); }, false, false},
        {"length field beyond the block", [&] { return pack(xml, 0x7fffffff); }, true, true},
        {"length field cuts the document",
         [&] { return pack(xml, juce::int64(xml.getNumBytesAsUTF8() / 2)); }, false, false},
        {"length field before trailing garbage",
         [&] { return pack(xml + "<<<garbage", juce::int64(xml.getNumBytesAsUTF8())); }, true, true},
        {"block cut short",
         [&] { return juce::MemoryBlock(project.block.getData(), project.block.getSize() / 2); }, false,
         false},
        {"not xml", [] { return pack("this is not xml at all"); }, false, false},
        {"take without flac", [&] { return pack(withAttribute(xml, "base64:flac", {})); }, true, false},
        {"flac as plain text", [&] { return pack(xml.replace("base64:flac=", "flac=")); }, true, false},
        {"flac holds other bytes", [&] { return withFlac(notFlac.toBase64Encoding()); }, true, false},
        {"empty flac", [&] { return withFlac("0."); }, true, false},
        {"flac without samples", [&] { return withFlac(flacOf({}).toBase64Encoding()); }, true, false},
        {"flac size negative", [&] { return withFlac("-1.AAAA"); }, true, false},
        {"flac size huge", [&] { return withFlac("2147483647.AAAA"); }, true, false},
        {"flac size overflowing int", [&] { return withFlac("99999999999.AAAA"); }, true, false},
        {"flac size one past its text", [&] { return withFlac("4.AAAAA"); }, true, false},
        {"hostile size on the root", [&] { return pack(xml.replace("<state>", "<state base64:x=\"-1.\">")); },
         true, true},
        {"hostile size on a parameter",
         [&] { return pack(xml.replace("<PARAM ", "<PARAM base64:junk=\"2147483647.A\" ")); }, true, true},
        {"rate missing", [&] { return withRate({}); }, true, false},
        {"rate zero", [&] { return withRate(0); }, true, false},
        {"rate negative", [&] { return withRate(-44100.0); }, true, false},
        {"rate absurdly high", [&] { return withRate(1.0e300); }, true, false},
        {"rate tiny", [&] { return withRate(1.0e-300); }, true, false},
        {"rate not a number", [&] { return withRate("nan"); }, true, false},
        {"rate text", [&] { return withRate("fast"); }, true, false},
        {"nested a hundred thousand deep",
         [&]
         {
             // Each `<a>` has its `</a>`, so the document is well formed and only its depth speaks
             // against it. A parser that recurses once per level could run out of stack here.
             return pack(xml.replace("<state>", "<state>" + juce::String::repeatedString("<a>", 100000) +
                                                    juce::String::repeatedString("</a>", 100000)));
         },
         false, false},
        {"dozens of levels left open",
         []
         {
             // 21 and 37 make 58 nested `<a>` tags, none of them ever closed.
             return pack("<state>" + juce::String::repeatedString("<a>", 21) +
                         "\"capture\" value=\"0.0\"/><PARAM id=\"character\" value=\"0.0\"/><PARAM id=\"distance\" " +
                         juce::String::repeatedString("<a>", 37) + "<D..A..rP4.rP4APe.vA..I.1rmn2iLFVWf70xBQ");
         },
         false, false},
        {"self-referencing entity",
         [&]
         {
             // The entity contains itself, so expanding it would never end. The DOCTYPE goes in
             // first because its search text includes the plain `<state>` tag, which the second
             // replacement changes.
             return pack(xml.replace("?> <state>", "?><!DOCTYPE state [<!ENTITY a \"xx&a;xx\">]> <state>")
                             .replace("<state>", "<state x=\"&a;\">"));
         },
         false, false},
        {"an element with thousands of attributes",
         [&]
         {
             juce::String attributes;
             // The names run from a0 to a4999 without a repeat, so the refusal cannot be put down
             // to duplicate attributes.
             for (int i = 0; i < 5000; ++i)
                 attributes << " a" << i << "=\"\"";
             return pack(xml.replace("<take ", "<take" + attributes + " "));
         },
         false, false},
        {"start missing", [&] { return pack(withAttribute(xml, "start", {})); }, true, true},
        // Lead bytes of multi-byte sequences without their continuations: read as UTF-8 they
        // swallow the bytes after them, the terminator included.
        {"broken UTF-8 in an attribute",
         [&]
         {
             std::string text = xml.toStdString();
             // `start="` is seven characters long, so the bytes land just inside the opening
             // quote. 0xE3 announces a three-byte sequence, and none of the sixty is followed by a
             // continuation byte.
             text.insert(text.find("start=\"") + 7, std::string(60, '\xe3'));
             return packBytes(text);
         },
         false, false},
        {"broken UTF-8 at the end",
         [&] { return packBytes(xml.toStdString().substr(0, xml.getNumBytesAsUTF8() - 8) + "\xe3\xe3" "e>"); }, false,
         false},
        {"a stray continuation byte", [&] { return packBytes(xml.toStdString() + "\x80"); }, false, false},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        const auto block = c.make();
        // A new target for each case keeps a take or parameter loaded by one case from hiding a
        // failure in the next.
        auto target = makeArmedTarget();
        EXPECT_NO_THROW(target->setStateInformation(block.getData(), int(block.getSize())));

        EXPECT_EQ(plainValue(*target, "capture"), 0.0f);
        EXPECT_FLOAT_EQ(plainValue(*target, "finish"), c.parametersLoad ? sourceFinish : 0.5f);
        const Take* loaded = target->currentTake.load();
        EXPECT_EQ(loaded != nullptr, c.takeLoads);
        // A refused take must leave the state at idle, as ready without a current take would
        // contradict the check above.
        EXPECT_EQ(target->takeState.load(), c.takeLoads ? TakeState::ready : TakeState::idle);
        if (loaded != nullptr)
        {
            EXPECT_EQ(loaded->restored.size(), 22050u);
            EXPECT_EQ(loaded->sampleRate, 44100.0);
        }
        // What was loaded saves without a stale take child.
        EXPECT_EQ(xmlTextOf(saveState(*target)).contains("<take"), c.takeLoads);
    }
}

TEST(SavedState, AFlacHeaderClaimingMoreSamplesThanATakeCanHoldIsCut)
{
    // 8000 Hz take of 200 s: longer than any capture at its rate.
    const auto& project = savedProject();
    // 200 s at 8000 Hz is 1600000 samples and the expected cut at 180 s leaves 1440000. The FLAC
    // header says 48000 Hz, where 180 s would be 8640000 samples and nothing would be cut, so the
    // limit has to follow the "rate" attribute.
    std::vector<float> samples(size_t(8000 * 200), 0.25f);
    const auto xml = withAttribute(withAttribute(project.xml, "rate", 8000.0), "base64:flac",
                                   flacOf(samples).toBase64Encoding());
    const auto block = pack(xml);
    auto target = makeQuietProcessor();
    target->setStateInformation(block.getData(), int(block.getSize()));
    ASSERT_NE(target->currentTake.load(), nullptr);
    EXPECT_EQ(target->currentTake.load()->restored.size(), size_t(8000 * 180));
}

// The text claims 2147483647 bytes but carries four characters. The child process exits with 0
// only if "finish" still loaded under the limit, and it leaves through _Exit so that no cleanup
// can alter that result.
TEST(SavedStateDeathTest, AHugeDeclaredBinarySizeAllocatesNothing)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory needs far more address space than the limit allows";
#endif
    // In this style the child starts the test program afresh and runs this test up to the death
    // statement. The address-space limit is set in the child alone, so the tests that follow keep
    // their memory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Under a 1 GB address-space limit a 2 GB zero-fill would fail, and the parameters with it.
    EXPECT_EXIT(
        {
            const auto xml = withAttribute(savedProject().xml, "base64:flac", "2147483647.AAAA");
            const auto block = pack(xml);
            auto target = makeQuietProcessor();
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = rlim_t(1) << 30;
            setrlimit(RLIMIT_AS, &limit);
            target->setStateInformation(block.getData(), int(block.getSize()));
            std::_Exit(std::abs(plainValue(*target, "finish") - sourceFinish) < 1.0e-6f ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A host that sets parameters to odd values and then restores a saved state must read back
// exactly the stored values, on/off parameters included, whichever state it loads first.
TEST(SavedState, EveryParameterReadsBackTheStoredValueAfterALoad)
{
    // The two values differ in every row, so a value left over from the other state cannot pass as
    // the right one.
    struct Stored
    {
        const char* id;
        float first;
        float second;
    };
    // Plain values of two saved states; "capture" always loads off.
    const Stored table[] = {{"mic", 0.0f, 1.0f},      {"iron", 0.75f, 0.125f},   {"out", -6.0f, 3.0f},
                            {"restored", 1.0f, 0.0f}, {"finish", 0.625f, 0.0f},  {"instrument", 0.0f, 1.0f},
                            {"character", 0.5f, 0.25f}, {"model", 0.25f, 1.0f},  {"distance", 5.0f, 27.5f}};

    const auto stateWith = [&](bool first)
    {
        auto source = makeQuietProcessor();
        for (const auto& p : table)
            setPlainValue(*source, p.id, first ? p.first : p.second);
        return saveState(*source);
    };
    const juce::MemoryBlock states[2] = {stateWith(true), stateWith(false)};

    // Running both orders shows that the result does not depend on what was loaded before: the
    // steps load states 0 and 1, then on a new target 1 and 0.
    for (const bool firstThenSecond : {true, false})
    {
        auto target = makeQuietProcessor();
        for (const int step : {0, 1})
        {
            const int which = firstThenSecond ? step : 1 - step;
            // For an on/off parameter 0.37252 is neither end of its range. A load that skipped
            // values which already look right once rounded would leave this raw value behind.
            for (auto* parameter : target->getParameters()) // odd raw values a host might leave
                parameter->setValueNotifyingHost(0.37252f);
            target->setStateInformation(states[which].getData(), int(states[which].getSize()));
            for (const auto& p : table)
            {
                auto* parameter = target->parameters.getParameter(p.id);
                const float plain = which == 0 ? p.first : p.second;
                // The comparison is exact and on the normalized value the host sees; comparing
                // plain values could hide a remainder of the odd one.
                EXPECT_EQ(parameter->getValue(), parameter->convertTo0to1(plain))
                    << p.id << " after loading state " << which;
            }
            EXPECT_EQ(target->parameters.getParameter("capture")->getValue(), 0.0f);
        }
    }
}
