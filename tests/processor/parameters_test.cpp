/*
 * Pins down what a host sees of the processor: its parameter list, fixed answers, buses, editor
 * size and running threads, plus the raw value pointers behind six of the parameters. A table of
 * expected rows, walked by index, drives the parameter checks, so order counts as much as content.
 * The last test goes through audio instead: it renders the same signal through fresh processors
 * with one parameter changed at a time and compares the results sample for sample. No processor is
 * shared between tests, so each starts from the defaults.
 */
#include "processor/mirelane_processor.h"
#include "processor_test_helpers.h"

#include "editor/mirelane_editor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace
{
// Selects which concrete JUCE parameter class a row must turn out to be; the switch in the first
// test does the cast.
enum class Kind
{
    boolean,
    floating,
    choice
};

// Expected properties of one parameter, in plain units rather than the 0 to 1 values a host
// exchanges.
struct ParameterRow
{
    const char* id;
    Kind kind;
    const char* name;
    // For a choice these count indices: four choices give 0 to 3 in steps of 1, and the default is
    // an index too.
    float start, end, step, defaultValue;
    // Compared for Kind::choice only; the other rows leave it empty.
    juce::StringArray choices;
};

// Host order.
const std::vector<ParameterRow>& parameterTable()
{
    // A row's position is the index looked up in getParameters(), so inserting or moving a row
    // shifts what all later rows are compared with.
    static const std::vector<ParameterRow> rows{
        {"mic", Kind::boolean, "RU-87 voicing", 0.0f, 1.0f, 1.0f, 1.0f, {}},
        {"iron", Kind::floating, "Iron", 0.0f, 1.0f, 0.001f, 0.15f, {}},
        {"out", Kind::floating, "Output", -12.0f, 12.0f, 0.1f, 0.0f, {}},
        {"restored", Kind::boolean, "Play restored take", 0.0f, 1.0f, 1.0f, 1.0f, {}},
        {"capture", Kind::boolean, "Capture", 0.0f, 1.0f, 1.0f, 0.0f, {}},
        {"finish", Kind::floating, "Finish", 0.0f, 1.0f, 0.001f, 0.5f, {}},
        {"instrument", Kind::boolean, "Instrument mode", 0.0f, 1.0f, 1.0f, 0.0f, {}},
        {"character",
         Kind::choice,
         "Instrument character",
         0.0f,
         3.0f,
         1.0f,
         0.0f,
         {"Room", "Tone + room", "Clarity", "Balance"}},
        {"model", Kind::choice, "Mic", 0.0f, 2.0f, 1.0f, 0.0f, {"RU-87", "U67", "C800G"}},
        {"distance", Kind::floating, "Distance (cm)", 2.0f, 30.0f, 0.5f, 15.0f, {}},
    };
    return rows;
}

TEST(Parameters, TenParametersInHostOrderWithTheirRangesAndDefaults)
{
    MirelaneProcessor processor;
    const auto& parameters = processor.getParameters();
    const auto& table = parameterTable();
    // Fatal, because a differing count would make the index-by-index comparison below meaningless.
    ASSERT_EQ(parameters.size(), (int)table.size());

    for (size_t i = 0; i < table.size(); ++i)
    {
        const auto& row = table[i];
        SCOPED_TRACE(row.id);
        // The plain AudioProcessorParameter has no range or conversion functions, hence the cast
        // to the ranged class.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(parameters[(int)i]);
        ASSERT_NE(parameter, nullptr);

        EXPECT_EQ(parameter->getParameterID(), row.id);
        EXPECT_EQ(parameter->getVersionHint(), 1);
        EXPECT_EQ(parameter->getName(100), row.name);
        EXPECT_EQ(parameter->getLabel(), "");
        EXPECT_EQ(parameter->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_TRUE(parameter->isAutomatable());
        EXPECT_FALSE(parameter->isMetaParameter());
        EXPECT_FALSE(parameter->isOrientationInverted());

        const auto& range = parameter->getNormalisableRange();
        EXPECT_FLOAT_EQ(range.start, row.start);
        EXPECT_FLOAT_EQ(range.end, row.end);
        EXPECT_FLOAT_EQ(range.interval, row.step);
        // A skew of 1 without symmetry means a linear mapping: for "out", normalised 0.5 is -12 +
        // 0.5 * 24 = 0.
        EXPECT_FLOAT_EQ(range.skew, 1.0f);
        EXPECT_FALSE(range.symmetricSkew);
        // getDefaultValue() is normalised and has to be converted first: "distance" reports 13 /
        // 28, about 0.464, which maps back to 15. The next check shows that a fresh processor
        // already holds that value.
        EXPECT_FLOAT_EQ(parameter->convertFrom0to1(parameter->getDefaultValue()), row.defaultValue);
        EXPECT_FLOAT_EQ(plainValue(processor, row.id), row.defaultValue);

        switch (row.kind)
        {
        case Kind::boolean:
            EXPECT_NE(dynamic_cast<juce::AudioParameterBool*>(parameter), nullptr);
            break;
        case Kind::floating:
            EXPECT_NE(dynamic_cast<juce::AudioParameterFloat*>(parameter), nullptr);
            break;
        // The variable declared here has no braces of its own, which compiles only while this is
        // the last label; a case added below it would need them.
        case Kind::choice:
            auto* choice = dynamic_cast<juce::AudioParameterChoice*>(parameter);
            ASSERT_NE(choice, nullptr);
            // The stored value is an index into this list, so the order of the names matters as
            // well as their spelling.
            EXPECT_EQ(choice->choices, row.choices);
            EXPECT_EQ(choice->getIndex(), 0);
            break;
        }
    }
    // A ValueTree's type becomes the tag name when the tree is turned into XML, so renaming it
    // would change that form.
    EXPECT_EQ(processor.parameters.state.getType().toString(), "state");
}

TEST(Parameters, AudioThreadPointersReadThePlainValueOfTheirOwnParameter)
{
    MirelaneProcessor processor;
    const std::pair<std::atomic<float>*, const char*> pointers[] = {
        {processor.captureValue, "capture"}, {processor.restoredValue, "restored"},
        {processor.finishValue, "finish"},   {processor.micValue, "mic"},
        {processor.ironValue, "iron"},       {processor.outValue, "out"},
    };
    // Each value set here differs from the parameter's default, so a pointer that still read a
    // default would fail the checks at the end.
    setPlainValue(processor, "iron", 0.75f);
    setPlainValue(processor, "out", -6.5f);
    setPlainValue(processor, "finish", 0.25f);
    setPlainValue(processor, "capture", 1.0f);
    setPlainValue(processor, "restored", 0.0f);
    setPlainValue(processor, "mic", 0.0f);
    for (const auto& [pointer, id] : pointers)
    {
        SCOPED_TRACE(id);
        ASSERT_NE(pointer, nullptr);
        // Values alone could not tell "restored" from "mic", as both are set to 0; comparing
        // addresses catches a swapped pair.
        EXPECT_EQ(pointer, processor.parameters.getRawParameterValue(id));
    }
    EXPECT_FLOAT_EQ(processor.ironValue->load(), 0.75f);
    EXPECT_FLOAT_EQ(processor.outValue->load(), -6.5f);
    EXPECT_FLOAT_EQ(processor.finishValue->load(), 0.25f);
    EXPECT_FLOAT_EQ(processor.captureValue->load(), 1.0f);
    EXPECT_FLOAT_EQ(processor.restoredValue->load(), 0.0f);
    EXPECT_FLOAT_EQ(processor.micValue->load(), 0.0f);
}

TEST(Parameters, FixedAnswersToTheHost)
{
    MirelaneProcessor processor;
    EXPECT_EQ(processor.getName(), "Mirelane Studio");
    EXPECT_DOUBLE_EQ(processor.getTailLengthSeconds(), 0.1);
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_TRUE(processor.hasEditor());
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    processor.setCurrentProgram(0);
    EXPECT_EQ(processor.getProgramName(0), "");
    EXPECT_EQ(processor.getLatencySamples(), 0);

    // The caller owns the editor. Being declared after the processor, it is destroyed first, as
    // JUCE requires.
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    ASSERT_NE(dynamic_cast<MirelaneEditor*>(editor.get()), nullptr);
    EXPECT_EQ(editor->getWidth(), 392);
    EXPECT_EQ(editor->getHeight(), 600);
}

TEST(Parameters, EntryPointMakesAProcessorWithItsWorkerAndTimerRunning)
{
    std::unique_ptr<juce::AudioProcessor> plugin(createPluginFilter());
    auto* processor = dynamic_cast<MirelaneProcessor*>(plugin.get());
    ASSERT_NE(processor, nullptr);
    EXPECT_TRUE(processor->isThreadRunning());
    EXPECT_EQ(processor->getThreadName(), "Mirelane restorer");
    EXPECT_TRUE(processor->isTimerRunning());
    EXPECT_EQ(processor->getTimerInterval(), 100);
    // The raw pointer above dangles from here on, so nothing may follow that uses it.
    plugin.reset(); // stops the worker well inside its limit
}

TEST(Buses, OneStereoInputAndOutputByDefault)
{
    MirelaneProcessor processor;
    // Fatal, since getBus() returns null for an index that does not exist and is dereferenced
    // below.
    ASSERT_EQ(processor.getBusCount(true), 1);
    ASSERT_EQ(processor.getBusCount(false), 1);
    EXPECT_EQ(processor.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
    EXPECT_TRUE(processor.getBus(true, 0)->isEnabled());
    EXPECT_TRUE(processor.getBus(false, 0)->isEnabled());
    EXPECT_EQ(processor.getMainBusNumInputChannels(), 2);
    EXPECT_EQ(processor.getMainBusNumOutputChannels(), 2);
}

TEST(Buses, InputMustMatchAMonoOrStereoOutput)
{
    using Set = juce::AudioChannelSet;
    // Equal sets are necessary but not sufficient: matching LCR, quadraphonic and 5.1 pairs are
    // refused, and so is a pair of disabled buses.
    const struct
    {
        Set input, output;
        bool accepted;
    } cases[] = {
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::stereo(), Set::mono(), false},
        {Set::disabled(), Set::stereo(), false},
        {Set::disabled(), Set::mono(), false},
        {Set::stereo(), Set::disabled(), false},
        {Set::disabled(), Set::disabled(), false},
        {Set::createLCR(), Set::createLCR(), false},
        {Set::quadraphonic(), Set::quadraphonic(), false},
        {Set::create5point1(), Set::create5point1(), false},
    };
    MirelaneProcessor processor;
    for (const auto& c : cases)
    {
        SCOPED_TRACE((c.input.getDescription() + " in, " + c.output.getDescription() + " out").toStdString());
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.input);
        layout.outputBuses.add(c.output);
        EXPECT_EQ(processor.isBusesLayoutSupported(layout), c.accepted);
    }

    // The host's request goes through the same check.
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add(Set::mono());
    mono.outputBuses.add(Set::mono());
    EXPECT_TRUE(processor.setBusesLayout(mono));
    EXPECT_EQ(processor.getMainBusNumInputChannels(), 1);
    EXPECT_EQ(processor.getMainBusNumOutputChannels(), 1);
    juce::AudioProcessor::BusesLayout monoToStereo;
    monoToStereo.inputBuses.add(Set::mono());
    monoToStereo.outputBuses.add(Set::stereo());
    // A refused request must leave the earlier layout in force, so the output still has one
    // channel afterwards.
    EXPECT_FALSE(processor.setBusesLayout(monoToStereo));
    EXPECT_EQ(processor.getMainBusNumOutputChannels(), 1);
}

// Runs a fixed test signal through a fresh processor and returns what comes out. The voicing
// convolution stays off, since its kernel is installed on a loader thread at its own pace.
std::vector<float> renderThroughProcessor(const std::function<void(MirelaneProcessor&)>& configure)
{
    constexpr int blockSize = 256;
    MirelaneProcessor processor;
    setPlainValue(processor, "mic", 0.0f);
    // Runs after "mic" is switched off and before the prepare, so the caller's settings are in
    // place for the whole render.
    configure(processor);
    processor.prepareToPlay(48000.0, blockSize);

    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    std::vector<float> output;
    // 120 blocks of 256 make 30720 samples per channel, of which the first 40 blocks, 10240
    // samples, are silent.
    for (int block = 0; block < 120; ++block)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            // Silence first, so every stage has settled from its start-up fades.
            const int n = block * blockSize + i;
            // n runs on across blocks, so the two sines have no phase jump at a block boundary.
            const float x =
                block < 40 ? 0.0f : 0.6f * std::sin(0.031f * (float)n) + 0.2f * std::sin(0.4f * (float)n);
            buffer.setSample(0, i, x);
            // The right channel is an inverted half of the left, so swapped or mixed channels
            // would change the result.
            buffer.setSample(1, i, -0.5f * x);
        }
        processor.processBlock(buffer, midi);
        // Appends 256 left samples, then 256 right ones, for each block; the order matters only in
        // being the same for every render.
        for (int ch = 0; ch < 2; ++ch)
            output.insert(output.end(), buffer.getReadPointer(ch), buffer.getReadPointer(ch) + blockSize);
    }
    return output;
}

TEST(Parameters, ModelInstrumentAndCharacterChangeNothingInTheSound)
{
    const auto reference = renderThroughProcessor([](MirelaneProcessor&) {});
    // One parameter per render, the others staying at their defaults, so a failure names its
    // cause.
    const std::vector<std::pair<const char*, float>> changes{
        {"model", 1.0f}, {"model", 2.0f}, {"instrument", 1.0f}, {"character", 1.0f}, {"character", 3.0f}};
    for (const auto& [id, value] : changes)
    {
        SCOPED_TRACE(std::string(id) + " = " + std::to_string(value));
        const auto changed = renderThroughProcessor(
            [id = id, value = value](MirelaneProcessor& p)
            {
                // The names are captured by initialiser because C++17 does not let a lambda
                // capture structured bindings directly.
                setPlainValue(p, id, value);
                // Without this, a setting that never took hold would make the comparison pass for
                // nothing. A failure here leaves the lambda only, and the render goes on.
                ASSERT_FLOAT_EQ(plainValue(p, id), value);
            });
        // Exact equality with no tolerance, which works only because the render is repeatable.
        EXPECT_EQ(changed, reference);
    }
}
} // namespace
