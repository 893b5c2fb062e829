/*
 * Sets up and tears down the plugin: it builds the parameter tree, starts a worker thread and a
 * timer, and recomputes the rate-dependent state of the audio stages whenever the host prepares
 * playback. The constructor caches pointers to raw parameter values, so later code reads atomics
 * instead of looking parameters up by name. prepareToPlay then sizes the convolution, gain,
 * smoothers, iron circuits, level metering and capture buffer. The remaining methods are mostly
 * fixed answers to host queries.
 */
#include "processor/mirelane_processor.h"

#include "editor/mirelane_editor.h"
#include "processor/voicing_kernels.h"

#include "restorer/vocal_restorer.h"

#include <cmath>

namespace
{
// The ID strings are keys for saved state and for the constructor's lookups, so renaming one
// breaks both. "mic" is the on/off switch, while the choice labelled "Mic" has the ID "model".
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    using Range = juce::NormalisableRange<float>;
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(
        std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"mic", 1}, "RU-87 voicing", true));
    layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"iron", 1}, "Iron",
                                                           Range(0.0f, 1.0f, 0.001f), 0.15f));
    layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"out", 1}, "Output",
                                                           Range(-12.0f, 12.0f, 0.1f), 0.0f));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"restored", 1},
                                                          "Play restored take", true));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"capture", 1}, "Capture", false));
    layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"finish", 1}, "Finish",
                                                           Range(0.0f, 1.0f, 0.001f), 0.5f));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"instrument", 1},
                                                          "Instrument mode", false));
    layout.add(std::make_unique<juce::AudioParameterChoice>(
        juce::ParameterID{"character", 1}, "Instrument character",
        juce::StringArray{"Room", "Tone + room", "Clarity", "Balance"}, 0));
    layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{"model", 1}, "Mic",
                                                            juce::StringArray{"RU-87", "U67", "C800G"}, 0));
    layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"distance", 1}, "Distance (cm)",
                                                           Range(2.0f, 30.0f, 0.5f), 15.0f));
    return layout;
}
} // namespace

// The cached pointers come from `parameters`, so the header must keep declaring it before them:
// members are initialised in declaration order. An ID missing from the layout would yield null,
// and prepareToPlay dereferences finishValue.
MirelaneProcessor::MirelaneProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      Thread("Mirelane restorer", juce::Thread::osDefaultStackSize),
      parameters(*this, nullptr, "state", createParameterLayout()),
      captureValue(parameters.getRawParameterValue("capture")),
      restoredValue(parameters.getRawParameterValue("restored")),
      finishValue(parameters.getRawParameterValue("finish")),
      micValue(parameters.getRawParameterValue("mic")), ironValue(parameters.getRawParameterValue("iron")),
      outValue(parameters.getRawParameterValue("out"))
{
    isTraceEnabled();
    // Last, so the worker and the timer find every member built.
    startThread(juce::Thread::Priority::normal);
    startTimer(100);
}

MirelaneProcessor::~MirelaneProcessor()
{
    stopTimer();
    // Set before the wait below, so code polling the flag can finish within it. The worker uses
    // members of this object and must end before they are destroyed; stopThread waits up to 20
    // seconds.
    quitting.store(true);
    stopThread(20000);
}

const juce::String MirelaneProcessor::getName() const
{
    return "Mirelane Studio";
}

void MirelaneProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const double fs = sampleRate;
    currentSampleRate = fs;

    voicingConvolution.reset();
    const juce::dsp::ProcessSpec spec{fs, (juce::uint32)maximumExpectedSamplesPerBlock,
                                      (juce::uint32)getTotalNumOutputChannels()};
    // A host maximum of 512 gives steps of 256, 64 stays 64, and 0 becomes 1.
    voicingStep = juce::jlimit(1, voicingSubBlock, maximumExpectedSamplesPerBlock);
    voicingConvolution.prepare({fs, (juce::uint32)voicingStep, spec.numChannels});

    // The convolution installs (and resamples) the kernel on its own loader thread.
    const VoicingKernel kernel = voicingKernelForRate(fs);
    const std::vector<float> taps = loadVoicingKernel(kernel);
    // The copy writes taps.size() samples into room for kernel.taps, so the vector must not be
    // longer than that count.
    juce::AudioBuffer<float> impulse(1, kernel.taps);
    std::copy(taps.begin(), taps.end(), impulse.getWritePointer(0));
    // Without trimming or normalising, the kernel keeps its own delay and level. The nominal rate
    // tells the convolution whether to resample to fs.
    voicingConvolution.loadImpulseResponse(
        std::move(impulse), kernel.nominalRate, juce::dsp::Convolution::Stereo::no,
        juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);

    outputGain.prepare(spec);
    outputGain.setRampDurationSeconds(0.02);

    ironSmoothed.reset(fs, 0.03);
    finishSmoothed.reset(fs, 0.03);
    // Starts at the parameter's present value, so playback does not open with a 30 ms ramp.
    finishSmoothed.setCurrentAndTargetValue(finishValue->load());

    for (auto& state : ironChannelState)
        state = IronChannelState{};
    for (auto& circuit : ironCircuits)
        circuit.prepare(fs);
    // Bilinear transform of (s + 2w0) / (s + w0), with w0 at 200 Hz: a shelf with gain 2 at DC and
    // 1 at Nyquist. At 48 kHz w is about 0.02618, giving B0 1.0129, B1 -0.9612 and A1 -0.9742.
    const double w = 1256.6370614359173 / fs; // 2 pi 200 Hz
    emphasisB0 = (1.0 + w) / (1.0 + w / 2.0);
    emphasisB1 = -(1.0 - w) / (1.0 + w / 2.0);
    emphasisA1 = -(1.0 - w / 2.0) / (1.0 + w / 2.0);
    dcBlockerCoefficient = 1.0 - 31.41592653589793 / fs; // 2 pi 5 Hz

    // About 45 peaks per second: 48000 / 45 truncates to 1066 samples.
    samplesPerPeak = std::max(1, (int)(fs / 45.0));
    peakCounter = 0;
    runningPeak = 0.0f;

    // A running capture or a pending restore keeps its samples.
    const int state = takeState.load();
    if (state != TakeState::capturing && state != TakeState::captured)
        captureBuffer.assign((size_t)(fs * maxTakeSeconds), 0.0f);
}

void MirelaneProcessor::releaseResources() {}

double MirelaneProcessor::getTailLengthSeconds() const
{
    return 0.1;
}
bool MirelaneProcessor::acceptsMidi() const
{
    return false;
}
bool MirelaneProcessor::producesMidi() const
{
    return false;
}

juce::AudioProcessorEditor* MirelaneProcessor::createEditor()
{
    return new MirelaneEditor(*this);
}
bool MirelaneProcessor::hasEditor() const
{
    return true;
}

int MirelaneProcessor::getNumPrograms()
{
    return 1;
}
int MirelaneProcessor::getCurrentProgram()
{
    return 0;
}
void MirelaneProcessor::setCurrentProgram(int) {}
const juce::String MirelaneProcessor::getProgramName(int)
{
    return {};
}
void MirelaneProcessor::changeProgramName(int, const juce::String&) {}

// Mono or stereo only, with input matching output; the iron stage holds circuits and filter memory
// for just two channels.
bool MirelaneProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto& output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == output;
}

// Uses the 48 kHz kernel whatever rate the host runs at, unlike prepareToPlay.
std::vector<float> MirelaneProcessor::makeVoicingKernel() const
{
    return loadVoicingKernel(voicingKernelForRate(48000.0));
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new MirelaneProcessor();
}
