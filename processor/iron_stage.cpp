#include "processor/mirelane_processor.h"

#include <algorithm>
#include <cmath>

namespace
{
struct IronCoefficients
{
    double b0, b1, a1;
    double inverseB0; // keeps a division out of the de-emphasis recursion
    double dcPole;
};

// The stage over one or two channels; the channel count is fixed at compile time so both
// channels' memories stay in registers and their independent recursions interleave.
template <int numChannels>
void runIronStage(float* const* channels, int numSamples, IronCircuit* circuits, IronChannelState* memories,
                  juce::SmoothedValue<double, juce::ValueSmoothingTypes::Linear>& smoothedIron,
                  const IronCoefficients& k) noexcept
{
    IronChannelState state[static_cast<std::size_t>(numChannels)];
    for (int ch = 0; ch < numChannels; ++ch)
        state[ch] = memories[ch];

    for (int i = 0; i < numSamples; ++i)
    {
        const double h = smoothedIron.getNextValue();
        const double drive = 0.5 * h * h + 0.06;
        const double inverseDrive = 1.0 / drive;
        const bool engaged = h > 0.0005;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            IronChannelState& s = state[ch];
            const float input = channels[ch][i];
            // A NaN or an infinity from the host would stay in the filter memories and the
            // circuit for good: the circuit hears silence instead.
            const double x = std::isfinite(input) ? (double)input : 0.0;

            // Low-shelf lift of the lows, so they reach the diodes first.
            const double y1 = k.b0 * x + k.b1 * s.preEmphasisIn - k.a1 * s.preEmphasisOut;
            s.preEmphasisIn = x;
            s.preEmphasisOut = y1;

            // The small offset makes the two half-waves clip differently; dividing the drive out
            // again keeps low levels at about unity gain.
            const double v = circuits[ch].process((y1 + 0.02) * drive) * inverseDrive;

            // Exact inverse of the pre-emphasis.
            const double y2 = (v + k.a1 * s.deEmphasisIn - k.b1 * s.deEmphasisOut) * k.inverseB0;
            s.deEmphasisIn = v;
            s.deEmphasisOut = y2;

            const double z = y2 - s.dcBlockerIn + k.dcPole * s.dcBlockerOut;
            s.dcBlockerIn = y2;
            s.dcBlockerOut = z;

            // Switched off, the input passes bit for bit while the memories keep following it.
            channels[ch][i] = engaged ? (float)z : input;
        }
    }

    for (int ch = 0; ch < numChannels; ++ch)
        memories[ch] = state[ch];
}
} // namespace

void MirelaneProcessor::processIronStage(juce::AudioBuffer<float>& buffer) noexcept
{
    ironSmoothed.setTargetValue((double)ironValue->load());

    const IronCoefficients k{emphasisB0, emphasisB1, emphasisA1, 1.0 / emphasisB0, dcBlockerCoefficient};
    const int numSamples = buffer.getNumSamples();
    float* const* channels = buffer.getArrayOfWritePointers();
    if (buffer.getNumChannels() >= 2)
        runIronStage<2>(channels, numSamples, ironCircuits, ironChannelState, ironSmoothed, k);
    else if (buffer.getNumChannels() == 1)
        runIronStage<1>(channels, numSamples, ironCircuits, ironChannelState, ironSmoothed, k);
    else
        ironSmoothed.skip(numSamples);
}
