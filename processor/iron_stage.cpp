#include "processor/mirelane_processor.h"

#include <algorithm>
#include <atomic>
#include <cmath>

// The four-lane vectors never cross a call (everything using them is inlined).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace
{
struct IronCoefficients
{
    double b0, b1, a1;
    double inverseB0; // keeps a division out of the de-emphasis recursion
    double dcPole;
};

// Swaps the two lanes of each channel.
[[gnu::always_inline]] inline wdf::lanes::Doubles swapPairs(wdf::lanes::Doubles v) noexcept
{
#if defined(__clang__)
    return __builtin_shufflevector(v, v, 1, 0, 3, 2);
#else
    return __builtin_shuffle(v, wdf::lanes::Integers{1, 0, 3, 2});
#endif
}

// The stage over one or two channels; the channel count is fixed at compile time so both
// channels' memories stay in registers and their independent recursions interleave. The
// clipper's step is the element objects' step written out on four lanes, two per channel:
// lane 2c carries channel c's omega at ln(R Is / Vt) + |a| / Vt, lane 2c + 1 the one at
// ln(R Is / Vt) - |a| / Vt, and both lanes carry the channel's waves. Only the circuit's own
// recursion (capacitor wave, adaptor wave, diode reflection) stays on the per-sample chain.
using Smoother = juce::SmoothedValue<double, juce::ValueSmoothingTypes::Linear>;

template <int numChannels>
[[gnu::always_inline]] inline void runIronStage(float* const* channels, int numSamples, IronCircuit* circuits,
                                                IronChannelState* memories, Smoother& smoothedIron,
                                                const IronCoefficients& k) noexcept
{
    using wdf::lanes::Bits;
    using wdf::lanes::Doubles;
    using wdf::lanes::Integers;

    // A mono stage runs its channel on both halves of the lanes.
    constexpr int second = numChannels - 1;
    IronChannelState state[static_cast<std::size_t>(numChannels)];
    for (int ch = 0; ch < numChannels; ++ch)
        state[ch] = memories[ch];
    const IronCircuit::StepConstants c0 = circuits[0].stepConstants();
    const IronCircuit::StepConstants c1 = circuits[second].stepConstants();

    const Doubles sourceWeight{c0.sourceWeight, c0.sourceWeight, c1.sourceWeight, c1.sourceWeight};
    const Doubles waveWeight = 1.0 - sourceWeight;
    const Doubles logTerm{c0.logRIsOverVt, c0.logRIsOverVt, c1.logRIsOverVt, c1.logRIsOverVt};
    const Doubles signedInverseVt{c0.oneOverVt, -c0.oneOverVt, c1.oneOverVt, -c1.oneOverVt};
    // The second lane of each pair flips the sign of omega+ - omega- (exactly) back.
    const Doubles twoVt{c0.twoVt, -c0.twoVt, c1.twoVt, -c1.twoVt};
    // exp's power of two straight from |a|, a step shorter than through the argument.
    const Doubles shiftSlope = signedInverseVt * wdf::lanes::log2e;
    const Doubles shiftOffset = logTerm * wdf::lanes::log2e + wdf::lanes::expShift;
    const Bits signBit = Bits{} + 0x8000000000000000ull;
    const double firstWave = circuits[0].capacitorWave();
    const double secondWave = circuits[second].capacitorWave();
    Doubles wave{firstWave, firstWave, secondWave, secondWave};
    Doubles previousWave = wave;

    for (int i = 0; i < numSamples; ++i)
    {
        const double h = smoothedIron.getNextValue();
        const double drive = 0.5 * h * h + 0.06;
        const double inverseDrive = 1.0 / drive;
        const bool engaged = h > 0.0005;

        double source[static_cast<std::size_t>(numChannels)];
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
            source[ch] = (y1 + 0.02) * drive;
        }

        // The source reflects its voltage, the capacitor its stored wave; the adaptor's wave up
        // is their conductance-weighted mean.
        const Doubles sources{source[0], source[0], source[second], source[second]};
        const Doubles up = wave * waveWeight + sources * sourceWeight;
        const Bits upBits = (Bits)up;
        const Doubles magnitude = (Doubles)(upBits & ~signBit);
        const Doubles arguments = magnitude * signedInverseVt + logTerm;

        // Quiet and moderate drive keeps every argument below the knee, where omega is exp.
        Doubles omega;
        const Integers aboveKnee = arguments >= wdf::lanes::knee;
        if ((aboveKnee[0] | aboveKnee[1] | aboveKnee[2] | aboveKnee[3]) == 0)
        {
            omega = wdf::lanes::exp(arguments, magnitude * shiftSlope + shiftOffset);
        }
        else
        {
            omega = wdf::lanes::wrightOmega4(arguments);
            // Loud drive: the upper piece of the estimate, one lane at a time.
            const Integers upper = arguments >= 8.0;
            for (int lane = 0; lane < 4; ++lane)
                if (upper[lane] != 0)
                    omega[lane] = wdf::wrightOmega4(arguments[lane]);
        }

        // The diode pair reflects a - 2 Vt sign(a) (omega+ - omega-); the adaptor scatters it
        // back, and the capacitor stores its share as its new wave.
        // Both lanes of a channel keep the same waves: the second lane's difference is the
        // negative of the first, and so is its copy of 2 Vt.
        const Doubles difference = omega - swapPairs(omega);
        const Doubles signedTwoVt = (Doubles)((Bits)twoVt ^ (upBits & signBit));
        const Doubles down = up - signedTwoVt * difference;
        const Doubles throughput = up - wave;
        previousWave = wave;
        wave = down + throughput;
        const Doubles voltage = 0.5 * (wave + previousWave) * inverseDrive;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            IronChannelState& s = state[ch];
            const double v = voltage[2 * ch];

            // Exact inverse of the pre-emphasis.
            const double y2 = (v + k.a1 * s.deEmphasisIn - k.b1 * s.deEmphasisOut) * k.inverseB0;
            s.deEmphasisIn = v;
            s.deEmphasisOut = y2;

            const double z = y2 - s.dcBlockerIn + k.dcPole * s.dcBlockerOut;
            s.dcBlockerIn = y2;
            s.dcBlockerOut = z;

            // Switched off, the input passes bit for bit while the memories keep following it.
            float* out = channels[ch] + i;
            *out = engaged ? (float)z : *out;
        }
    }

    for (int ch = 0; ch < numChannels; ++ch)
    {
        memories[ch] = state[ch];
        if (numSamples > 0)
            circuits[ch].setCapacitorWaves(wave[2 * ch], previousWave[2 * ch]);
    }
}

// The same stage compiled twice: for processors with AVX2 and FMA (four lanes in one register,
// fused multiply-adds), and for any x86-64. Both stay within rounding of the direct formulas.
template <int numChannels>
__attribute__((target("avx2,fma"))) void runWide(float* const* channels, int numSamples,
                                                 IronCircuit* circuits, IronChannelState* memories,
                                                 Smoother& smoothedIron, const IronCoefficients& k) noexcept
{
    runIronStage<numChannels>(channels, numSamples, circuits, memories, smoothedIron, k);
}

template <int numChannels>
void runPlain(float* const* channels, int numSamples, IronCircuit* circuits, IronChannelState* memories,
              Smoother& smoothedIron, const IronCoefficients& k) noexcept
{
    runIronStage<numChannels>(channels, numSamples, circuits, memories, smoothedIron, k);
}

bool processorHasWideLanes() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Decided once at load time, so the audio thread never meets a guarded static.
std::atomic<bool> wideLanes{processorHasWideLanes()};
} // namespace

bool ironStageWideLanesAvailable() noexcept
{
    return processorHasWideLanes();
}

void useIronStageWideLanes(bool on) noexcept
{
    wideLanes.store(on && processorHasWideLanes());
}

void MirelaneProcessor::processIronStage(juce::AudioBuffer<float>& buffer) noexcept
{
    ironSmoothed.setTargetValue((double)ironValue->load());

    const IronCoefficients k{emphasisB0, emphasisB1, emphasisA1, 1.0 / emphasisB0, dcBlockerCoefficient};
    const int numSamples = buffer.getNumSamples();
    float* const* channels = buffer.getArrayOfWritePointers();
    const bool wide = wideLanes.load(std::memory_order_relaxed);
    if (buffer.getNumChannels() >= 2)
        (wide ? runWide<2> : runPlain<2>)(channels, numSamples, ironCircuits, ironChannelState, ironSmoothed,
                                          k);
    else if (buffer.getNumChannels() == 1)
        (wide ? runWide<1> : runPlain<1>)(channels, numSamples, ironCircuits, ironChannelState, ironSmoothed,
                                          k);
    else
        ironSmoothed.skip(numSamples);
}
