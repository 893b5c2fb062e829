#include "processor/mirelane_processor.h"

#include <algorithm>

void MirelaneProcessor::processIronStage(juce::AudioBuffer<float>& buffer) noexcept
{
    ironSmoothed.setTargetValue((double)ironValue->load());

    const int numChannels = std::min(buffer.getNumChannels(), 2);
    const int numSamples = buffer.getNumSamples();
    float* channels[2] = {nullptr, nullptr};
    for (int ch = 0; ch < numChannels; ++ch)
        channels[ch] = buffer.getWritePointer(ch);

    const double b0 = emphasisB0, b1 = emphasisB1, a1 = emphasisA1;
    const double dcPole = dcBlockerCoefficient;

    for (int i = 0; i < numSamples; ++i)
    {
        const double h = ironSmoothed.getNextValue();
        const double drive = 0.5 * h * h + 0.06;
        const bool engaged = h > 0.0005;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            IronChannelState& s = ironChannelState[ch];
            const float input = channels[ch][i];
            const double x = (double)input;

            // Low-shelf lift of the lows, so they reach the diodes first.
            const double y1 = b0 * x + b1 * s.preEmphasisIn - a1 * s.preEmphasisOut;
            s.preEmphasisIn = x;
            s.preEmphasisOut = y1;

            // The small offset makes the two half-waves clip differently; dividing the drive out
            // again keeps low levels at about unity gain.
            const double v = ironCircuits[ch].process((y1 + 0.02) * drive) / drive;

            // Exact inverse of the pre-emphasis.
            const double y2 = (v + a1 * s.deEmphasisIn - b1 * s.deEmphasisOut) / b0;
            s.deEmphasisIn = v;
            s.deEmphasisOut = y2;

            const double z = y2 - s.dcBlockerIn + dcPole * s.dcBlockerOut;
            s.dcBlockerIn = y2;
            s.dcBlockerOut = z;

            // Switched off, the input passes bit for bit while the memories keep following it.
            channels[ch][i] = engaged ? (float)z : input;
        }
    }
}
