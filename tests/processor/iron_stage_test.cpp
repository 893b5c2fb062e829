/*
 * Measures a diode clipping stage from the inside out: first the omega function that solves the
 * diode equation, then the diode pair, the circuit around it, and the processor's whole stage.
 * Expected values come from slow, independent solvers (Newton steps, bisection) or from formulas
 * written out one sample at a time. Filter and capacitor memories live in the processor and carry
 * on from block to block, so a test that wants a fresh start calls prepareToPlay and then holds
 * the drive again. The last test runs the stage beside its direct formulas for ten seconds, with
 * both smoothing ramps advancing in step.
 */
#include "processor/iron_stage.h"
#include "processor/mirelane_processor.h"
#include "processor_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

// The four-lane vectors never cross a call (everything using them is inlined).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace
{
constexpr double pi = 3.14159265358979323846;
// Diode constants come from the circuit itself, so a changed diode moves the references along with
// the code under test.
constexpr double is = IronCircuit::saturationCurrent;
constexpr double vt = IronCircuit::thermalVoltage;

// omega(x) solved to machine precision: w + ln(w) = x.
double exactWrightOmega(double x)
{
    // The start is the asymptote of the side x lies on, which lets Newton converge from either
    // end. For x = 1 it starts at 2.718, steps to 0.731, then 0.977, and closes in on 1.
    double w = x > 1.0 ? x - std::log(x) : std::exp(x);
    // Newton on w + ln(w) - x, whose slope is 1 + 1/w. The floor of 1e-300 keeps the logarithm
    // defined if a step overshoots to zero or below.
    for (int i = 0; i < 100; ++i)
        w = std::max(w - (w + std::log(w) - x) / (1.0 + 1.0 / w), 1e-300);
    return w;
}

// Voltage across an anti-parallel diode pair fed through resistance r from an open-circuit
// voltage e: (e - v) / r = 2 Is sinh(v / vt), by bisection.
double exactDiodePairVoltage(double e, double r)
{
    // The current balance falls steadily as v rises and changes sign between 0 and e, so this
    // bracket holds exactly one root for either sign of e. With e = 0 both ends are 0 and so is
    // the result.
    double lo = std::min(0.0, e), hi = std::max(0.0, e);
    // 200 halvings use up the precision of a double. Where sinh overflows to infinity the balance
    // reads as negative, which correctly pulls the upper end down.
    for (int i = 0; i < 200; ++i)
    {
        const double v = 0.5 * (lo + hi);
        if ((e - v) / r - 2.0 * is * std::sinh(v / vt) > 0.0)
            lo = v;
        else
            hi = v;
    }
    return 0.5 * (lo + hi);
}

TEST(WrightOmega, FollowsTheExactFunctionAcrossItsBranches)
{
    // Both measures are needed. At x = -30 omega is about 9e-14, so an absolute limit of 0.05
    // would accept nearly anything there; at large x the relative one is the looser.
    double worstAbsolute = 0.0, worstRelative = 0.0;
    // An integer counter gives x from -30 to 60 in steps of 0.01 without adding up rounding
    // errors.
    for (int step = -3000; step <= 6000; ++step)
    {
        const double x = step * 0.01;
        const double exact = exactWrightOmega(x);
        const double error = std::abs(wdf::wrightOmega4(x) - exact);
        worstAbsolute = std::max(worstAbsolute, error);
        worstRelative = std::max(worstRelative, error / exact);
    }
    EXPECT_LT(worstAbsolute, 0.05);
    EXPECT_LT(worstRelative, 0.04);

    // Far below the knee omega(x) is exp(x); far above it is x - ln(x).
    EXPECT_NEAR(wdf::wrightOmega4(-30.0) / std::exp(-30.0), 1.0, 1e-9);
    EXPECT_NEAR(wdf::wrightOmega4(500.0), exactWrightOmega(500.0), 1e-4);

    // The pieces of the estimate join without a step.
    for (const double joint : {-3.341459552768620, 8.0})
        EXPECT_NEAR(wdf::wrightOmega3(joint - 1e-9), wdf::wrightOmega3(joint + 1e-9), 1e-6) << joint;
}

TEST(WrightOmegaLanes, MatchTheScalarFunctionsLaneByLane)
{
    // Dense steps over everything the clipper feeds them, each lane at a different argument.
    struct Range
    {
        double from, to;
    };
    // The narrow third range puts steps of 2.5e-6 around the joint at -3.3415. The last one ends
    // at 7.99 because a vector can reach three steps past the end, here to about 7.991, still
    // below the joint at 8.
    for (const Range range : {Range{-708.0, -40.0}, Range{-40.0, -3.4}, Range{-3.4, -3.3}, Range{-3.3, 7.99}})
    {
        SCOPED_TRACE(range.from);
        double worstExp = 0.0, worstOmega = 0.0;
        const double step = (range.to - range.from) / 40000.0;
        for (double x = range.from; x < range.to; x += 4.0 * step)
        {
            const wdf::lanes::Doubles lanes{x, x + step, x + 2.0 * step, x + 3.0 * step};
            const wdf::lanes::Doubles e = wdf::lanes::exp(lanes);
            const wdf::lanes::Doubles w = wdf::lanes::wrightOmega4(lanes);
            for (int lane = 0; lane < 4; ++lane)
            {
                const double exactExp = std::exp(lanes[lane]);
                // Dividing by these values works down to x = -708, where the exponential is about
                // 3.3e-308 and still a normal double.
                const double scalarOmega = wdf::wrightOmega4(lanes[lane]);
                const double expError = std::abs(e[lane] - exactExp) / exactExp;
                const double omegaError = std::abs(w[lane] - scalarOmega) / scalarOmega;
                // A NaN makes the comparison false and therefore fails too. The assertion ends the
                // test at the first bad lane instead of reporting thousands.
                ASSERT_TRUE(expError <= 1e-15) << lanes[lane] << " " << e[lane] << " against " << exactExp;
                ASSERT_TRUE(omegaError <= 1e-15)
                    << lanes[lane] << " " << w[lane] << " against " << scalarOmega;
                worstExp = std::max(worstExp, expError);
                worstOmega = std::max(worstOmega, omegaError);
            }
        }
        // Scaled by 1e16 because std::to_string prints six decimals, which would show an error of
        // 2e-16 as zero.
        RecordProperty("worstExp", std::to_string(worstExp * 1e16) + "e-16");
        RecordProperty("worstOmega", std::to_string(worstOmega * 1e16) + "e-16");
    }

    // Below -708 the exponential reads as 0 (exactly at most 3.3e-308); exp(0) is exactly 1.
    const wdf::lanes::Doubles edges{-708.5, -1e30, 0.0, 1.0};
    const wdf::lanes::Doubles e = wdf::lanes::exp(edges);
    EXPECT_EQ(e[0], 0.0);
    EXPECT_EQ(e[1], 0.0);
    EXPECT_EQ(e[2], 1.0);
    EXPECT_NEAR(e[3], 2.718281828459045, 1e-15);
}

// A stand-in port of fixed resistance below the diode pair.
struct FixedPort
{
    // The diode pair's only need of its port in this test is a resistance, so no adaptor or
    // capacitor can blur the comparison.
    double r;
    double impedance() const { return r; }
};

TEST(DiodePair, ReflectsTheWaveOfTheExactDiodeEquation)
{
    // This is the 4700 ohm source in parallel with the capacitor at 48 kHz (15318.63 ohm), the
    // load the diodes see in the real circuit.
    FixedPort port{3596.5277437680593};
    wdf::DiodePair<FixedPort> diodes(port, is, vt);
    EXPECT_NEAR(diodes.logRIsOverVtConstant(), std::log(port.r * is / vt), 1e-12);

    diodes.incident(0.0);
    EXPECT_EQ(diodes.reflected(), 0.0);

    for (const double a : {1e-5, 1e-3, 0.02, 0.1, 0.3, 0.7, 1.0, 3.0, 10.0, 40.0})
    {
        SCOPED_TRACE(a);
        // Port voltage (a + b) / 2 with a source of open-circuit voltage a behind resistance r.
        const double exactB = 2.0 * exactDiodePairVoltage(a, port.r) - a;
        diodes.incident(a);
        const double b = diodes.reflected();
        // The reflected wave is the incident one minus 2 vt times a difference of omegas, so the
        // 0.05 allowed for omega's absolute error becomes 2 vt * 0.05 here.
        EXPECT_NEAR(b, exactB, 2.0 * vt * 0.05);
        diodes.incident(-a);
        EXPECT_EQ(diodes.reflected(), -b); // the pair is symmetric
    }

    // Far below conduction the pair is nearly an open circuit, which reflects the wave unchanged.
    diodes.incident(1e-4);
    // The pair's small-signal resistance is about 5.1 Mohm, so the ratio should be (5.1M - 3597) /
    // (5.1M + 3597), about 0.9986, inside the limit.
    EXPECT_NEAR(diodes.reflected() / 1e-4, 1.0, 2e-3);
}

TEST(IronCircuit, ImpedancesAndDiodeConstantsFollowTheRate)
{
    // A circuit that was never prepared already holds the 48 kHz values, which the tests below
    // that skip prepare rely on.
    IronCircuit circuit;
    EXPECT_NEAR(circuit.capacitorImpedance(), 15318.63, 0.01);
    EXPECT_NEAR(circuit.adaptorImpedance(), 3596.53, 0.01);
    EXPECT_NEAR(circuit.diodeLogRIsOverVt(), std::log(circuit.adaptorImpedance() * is / vt), 1e-12);

    for (const double rate : {44100.0, 96000.0, 48000.0})
    {
        SCOPED_TRACE(rate);
        circuit.prepare(rate);
        // The bilinear transform turns a capacitor into a port of resistance 1 / (2 C fs). At 96
        // kHz that is 7659.3 ohm, and in parallel with 4700 ohm it gives 2912.7.
        const double capacitor = 1.0 / (2.0 * 6.8e-10 * rate);
        const double adaptor = 1.0 / (1.0 / 4700.0 + 1.0 / capacitor);
        EXPECT_NEAR(circuit.capacitorImpedance(), capacitor, 1e-9 * capacitor);
        EXPECT_NEAR(circuit.adaptorImpedance(), adaptor, 1e-9 * adaptor);
        // The logarithm depends on the adaptor's resistance, so it has to be recomputed with each
        // rate; a stale one would shift the point where the diodes conduct.
        EXPECT_NEAR(circuit.diodeLogRIsOverVt(), std::log(adaptor * is / vt), 1e-12);
    }
}

TEST(IronCircuit, PrepareClearsTheCapacitorSoTheCircuitStartsAfresh)
{
    // Both circuits are prepared at the same rate, so a leftover capacitor wave is what could make
    // them differ, and the comparison is exact.
    IronCircuit used, fresh;
    for (int i = 0; i < 1000; ++i)
        used.process(0.8 * std::sin(0.05 * i));
    used.prepare(96000.0);
    fresh.prepare(96000.0);
    for (int i = 0; i < 200; ++i)
    {
        const double e = 0.5 * std::sin(0.3 * i);
        ASSERT_EQ(used.process(e), fresh.process(e)) << i;
    }
}

TEST(IronCircuit, SettlesOnTheDcSolutionOfTheCircuit)
{
    // Tiny levels: the diodes barely conduct (about 5.1 Mohm), so the divider is near 1;
    // large levels: the voltage clamps near a diode drop.
    for (const double e : {1e-3, -1e-3, 0.05, 0.5, 5.0, -5.0})
    {
        SCOPED_TRACE(e);
        IronCircuit circuit;
        double v = 0.0;
        // 2000 samples are about 42 ms, against an RC time constant of about 3.2 microseconds, so
        // the circuit has long settled.
        for (int i = 0; i < 2000; ++i)
            v = circuit.process(e);
        // At DC the capacitor carries no current, so the diodes face the plain source resistance
        // and not the adaptor's impedance.
        const double exact = exactDiodePairVoltage(e, IronCircuit::sourceResistance);
        EXPECT_NEAR(v, exact, std::max(0.002 * std::abs(exact), 3e-3));
    }
    // The 3 mV allowance above is larger than a 1 mV input and would even accept silence, so the
    // smallest level is checked again as a ratio. The divider predicts 1 - 4700 / 5.1M, about
    // 0.9991.
    IronCircuit circuit;
    double v = 0.0;
    for (int i = 0; i < 2000; ++i)
        v = circuit.process(1e-3);
    EXPECT_NEAR(v / 1e-3, 1.0, 1.5e-3);
}

// The processor's stage with its smoothed drive held at a fixed value.
class IronStage : public ::testing::Test
{
  protected:
    void SetUp() override { processor.prepareToPlay(48000.0, 512); }

    // Sets the parameter and the smoother together, so no ramp is left between them. Tests that
    // prepare the processor again before a run call this afterwards.
    void holdIron(double value)
    {
        setPlainValue(processor, "iron", (float)value);
        processor.ironSmoothed.setCurrentAndTargetValue(value);
    }

    // Runs `input` (one vector per channel) through the stage in blocks of 512.
    std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& input)
    {
        const int channels = (int)input.size();
        const int length = (int)input[0].size();
        std::vector<std::vector<float>> output(input);
        for (int start = 0; start < length; start += 512)
        {
            // The last block may be short: 4800 samples make nine blocks of 512 and one of 192.
            const int n = std::min(512, length - start);
            juce::AudioBuffer<float> buffer(channels, n);
            for (int ch = 0; ch < channels; ++ch)
                buffer.copyFrom(ch, 0, input[(size_t)ch].data() + start, n);
            processor.processIronStage(buffer);
            for (int ch = 0; ch < channels; ++ch)
                std::copy(buffer.getReadPointer(ch), buffer.getReadPointer(ch) + n,
                          output[(size_t)ch].begin() + start);
        }
        return output;
    }

    static std::vector<float> sine(int length, double frequency, double amplitude, double offset = 0.0)
    {
        std::vector<float> x((size_t)length);
        for (int i = 0; i < length; ++i)
            x[(size_t)i] = (float)(offset + amplitude * std::sin(2.0 * pi * frequency * i / 48000.0));
        return x;
    }

    // Skips the first `from` samples so that the start-up transient doesn't count; `from` must be
    // less than the length.
    static double rms(const std::vector<float>& x, size_t from)
    {
        double sum = 0.0;
        for (size_t i = from; i < x.size(); ++i)
            sum += (double)x[i] * x[i];
        return std::sqrt(sum / (double)(x.size() - from));
    }

    MirelaneProcessor processor;
};

TEST_F(IronStage, AtZeroTheInputPassesBitForBitWhileTheMemoriesFollow)
{
    holdIron(0.0);
    const auto input = sine(4800, 220.0, 0.9, 0.1);
    const auto output = run({input, input});
    EXPECT_EQ(output[0], input);
    EXPECT_EQ(output[1], input);
    // Even with the drive at zero the filters must keep tracking the signal. If they stood still,
    // raising the drive later would start from stale values.
    EXPECT_EQ(processor.ironChannelState[0].preEmphasisIn, (double)input.back());
    EXPECT_NE(processor.ironChannelState[0].dcBlockerOut, 0.0);
    EXPECT_NE(processor.ironChannelState[1].deEmphasisOut, 0.0);
}

TEST_F(IronStage, ConstantInputSettlesToZeroAtAnyDrive)
{
    for (const double iron : {0.05, 0.15, 0.5, 1.0})
        for (const float level : {0.5f, -0.5f, 2.0f})
        {
            SCOPED_TRACE(::testing::Message() << "iron " << iron << " level " << level);
            processor.prepareToPlay(48000.0, 512);
            holdIron(iron);
            // Two seconds of input. The DC blocker's remainder decays by a factor of about e every
            // 32 ms, so even a level of 2.0 is far below the limit by the end.
            const auto output = run({std::vector<float>(96000, level)});
            EXPECT_LT(std::abs(output[0].back()), 1e-6f);
        }
}

TEST_F(IronStage, SmallSignalsPassNearUnityGain)
{
    // Far below conduction the emphasis pair cancels and what remains is the source resistance
    // and the capacitor (a first-order low-pass, bilinear-mapped) and the diodes' tiny leak.
    const double rs = IronCircuit::sourceResistance;
    // The slope of 2 Is sinh(v / vt) at v = 0 is 2 Is / vt; its inverse is the resistance the
    // diodes show to a tiny signal.
    const double leakResistance = vt / (2.0 * is);
    for (const double iron : {0.15, 0.5, 1.0})
        for (const double frequency : {100.0, 1000.0, 8000.0, 16000.0})
        {
            SCOPED_TRACE(::testing::Message() << "iron " << iron << " at " << frequency << " Hz");
            processor.prepareToPlay(48000.0, 512);
            holdIron(iron);
            const auto input = sine(48000, frequency, 1e-3);
            const auto output = run({input});
            // The discrete capacitor bends the frequency axis. At 16 kHz the matching analog
            // frequency is 166277 rad/s instead of 100531, and the expected gain is about 0.88.
            const double omega = 2.0 * 48000.0 * std::tan(pi * frequency / 48000.0);
            const double rc = rs * leakResistance / (rs + leakResistance) * IronCircuit::capacitance;
            const double expected =
                leakResistance / (rs + leakResistance) / std::sqrt(1.0 + omega * omega * rc * rc);
            EXPECT_NEAR(rms(output[0], 24000) / rms(input, 24000), expected, 2e-3);
            // Up to 1 kHz the low-pass hardly acts, so the gain is also compared with 1 directly,
            // independently of the formula.
            if (frequency <= 1000.0)
            {
                EXPECT_NEAR(rms(output[0], 24000) / rms(input, 24000), 1.0, 2e-3);
            }
        }
}

TEST_F(IronStage, LoudSignalsClipAsymmetricallyAndStayBounded)
{
    // Without the offset before the clipper, a negated input would give the negated output.
    for (const double amplitude : {0.3, 1.0, 4.0})
    {
        SCOPED_TRACE(amplitude);
        processor.prepareToPlay(48000.0, 512);
        holdIron(1.0);
        const auto positive = run({sine(48000, 100.0, amplitude)})[0];
        // Preparing again clears the memories, so the two runs differ in nothing but the sign of
        // their input.
        processor.prepareToPlay(48000.0, 512);
        holdIron(1.0);
        const auto negative = run({sine(48000, 100.0, -amplitude)})[0];
        double peak = 0.0, mismatch = 0.0;
        for (size_t i = 0; i < positive.size(); ++i)
        {
            ASSERT_TRUE(std::isfinite(positive[i]) && std::isfinite(negative[i])) << i;
            // The first half second is checked for finite values only, since the DC blocker is
            // still settling.
            if (i < 24000)
                continue;
            peak = std::max(peak, (double)std::abs(positive[i]));
            // For a stage with odd symmetry this sum would be zero.
            mismatch = std::max(mismatch, (double)std::abs(positive[i] + negative[i]));
        }
        // The two limits take turns: at amplitude 0.3 this one is tighter (0.24), at 1.0 and 4.0
        // the fixed 0.7 is.
        EXPECT_LT(peak, 0.8 * amplitude); // flattened
        EXPECT_LT(peak, 0.7);
        EXPECT_GT(mismatch, 0.03 * peak);
    }
}

TEST_F(IronStage, TwoChannelsAtMostEachWithItsOwnCircuit)
{
    holdIron(0.8);
    const auto x = sine(2048, 300.0, 0.7);
    const auto third = sine(2048, 50.0, 0.3);
    const auto output = run({x, x, third});
    EXPECT_EQ(output[0], output[1]); // same input, separate but identical circuits
    EXPECT_NE(output[0], x);
    EXPECT_EQ(output[2], third);

    // A mono bus touches only the first circuit and memory.
    processor.prepareToPlay(48000.0, 512);
    holdIron(0.8);
    const auto mono = run({x});
    // Exact equality with the first channel of the three-channel run shows that the channels share
    // no state.
    EXPECT_EQ(mono[0], output[0]);
    EXPECT_EQ(processor.ironChannelState[1].preEmphasisIn, 0.0);
    EXPECT_EQ(processor.ironChannelState[1].dcBlockerOut, 0.0);
}

TEST_F(IronStage, PrepareMatchesTheCircuitsToTheNewRate)
{
    processor.prepareToPlay(96000.0, 512);
    for (const auto& circuit : processor.ironCircuits)
    {
        // SetUp prepared at 48 kHz, so circuits left behind would still show 15318.63 and 3596.53
        // ohm here.
        EXPECT_NEAR(circuit.capacitorImpedance(), 1.0 / (2.0 * 6.8e-10 * 96000.0), 1e-6);
        EXPECT_NEAR(circuit.adaptorImpedance(), 1.0 / (1.0 / 4700.0 + 2.0 * 6.8e-10 * 96000.0), 1e-6);
    }
}
} // namespace

namespace
{
// The stage written out literally, one operation per formula: the reference for the processor's
// faster evaluation.
struct DirectIronChannel
{
    // The previous input and output of the three filters. All zero matches a freshly prepared
    // processor, which the comparison starts from.
    double preIn = 0, preOut = 0, deIn = 0, deOut = 0, dcIn = 0, dcOut = 0;
    // The wave the capacitor received in the last sample, which it sends back in the next one.
    double capacitorState = 0;
};

double directOmega4(double x)
{
    // One Newton step on y = exp(x - y) refines the coarser estimate. The slope 1 + exp(x - y) is
    // replaced by 1 + y, its value at the root.
    const double y = wdf::wrightOmega3(x);
    return y - (y - std::exp(x - y)) / (y + 1.0);
}

// Computes one sample in order: pre-emphasis, offset and drive, the clipping circuit, de-emphasis,
// DC blocker. `h` is the smoothed drive for this very sample, and `s` must belong to one channel
// and see its samples in sequence.
float directIronSample(DirectIronChannel& s, double x, double h, double fs)
{
    const double w = 1256.6370614359173 / fs;
    // A shelf with gain 2 at DC and 1 at the Nyquist frequency, so lows meet the diodes harder
    // than highs.
    const double b0 = (1 + w) / (1 + w / 2), b1 = -(1 - w) / (1 + w / 2), a1 = -(1 - w / 2) / (1 + w / 2);
    const double dcPole = 1 - 31.41592653589793 / fs;
    // Gain into the clipper: 0.06 at h = 0, 0.185 at 0.5 and 0.56 at 1. It is never zero, which
    // the division by g further down needs.
    const double g = 0.5 * h * h + 0.06;

    const double y1 = b0 * x + b1 * s.preIn - a1 * s.preOut;
    s.preIn = x;
    s.preOut = y1;

    const double rs = 4700.0, rc = 1.0 / (2.0 * 6.8e-10 * fs);
    const double rp = 1.0 / (1.0 / rs + 1.0 / rc);
    // The small offset pushes the diodes off centre, so positive and negative halves clip
    // differently. The DC blocker at the end removes the constant part.
    const double sourceWave = (y1 + 0.02) * g;
    const double capacitorWave = s.capacitorState;
    // Each incoming wave is weighted by its port's share of the conductance. At 48 kHz that is
    // 0.765 for the source and 0.235 for the capacitor, together 1.
    const double up = (sourceWave / rs + capacitorWave / rc) * rp;
    // Folding by sign gives the diode formula its symmetry; a zero wave makes the whole diode term
    // vanish.
    const double lambda = up > 0 ? 1.0 : (up < 0 ? -1.0 : 0.0);
    const double logTerm = std::log(rp * is / vt);
    const double down =
        up - 2 * vt * lambda *
                 (directOmega4(logTerm + lambda * up / vt) - directOmega4(logTerm - lambda * up / vt));
    // The waves at a parallel junction give the same voltage on each port, so the capacitor's
    // outgoing wave is twice that voltage minus the one it sent.
    const double newCapacitorWave = down + up - capacitorWave;
    const double v = (newCapacitorWave + capacitorWave) / 2 / g;
    s.capacitorState = newCapacitorWave;

    // The pre-emphasis solved for its input, so the two cancel exactly when the clipper between
    // them is linear.
    const double y2 = (v + a1 * s.deIn - b1 * s.deOut) / b0;
    s.deIn = v;
    s.deOut = y2;
    const double z = y2 - s.dcIn + dcPole * s.dcOut;
    s.dcIn = y2;
    s.dcOut = z;
    // At a drive of 0.0005 or less the dry input is returned, but only after the memories above
    // have been updated.
    return h > 0.0005 ? (float)z : (float)x;
}

// One float step at the magnitude of `expected` from 1 up, 1e-7 below: how far a faster
// evaluation may land from the direct one once both are rounded to float.
double floatTolerance(float expected)
{
    // At 0.7 the allowance is 1e-7, at 1.5 it is 1.19e-7 and at 2.5 it is 2.38e-7. A NaN falls
    // into the small one, and the caller's comparison then fails.
    const float magnitude = std::abs(expected);
    if (!(magnitude >= 1.0f))
        return 1e-7;
    return (double)(std::nextafter(magnitude, INFINITY) - magnitude);
}

TEST(IronStageEvaluation, MatchesTheDirectFormulasOnALongSignal)
{
    struct Build
    {
        const char* name;
        bool wide;
    };
    std::vector<Build> builds{{"plain", false}};
    if (ironStageWideLanesAvailable())
        builds.push_back({"wide", true});

    for (const Build& build : builds)
        for (const double rate : {48000.0, 44100.0})
        {
            SCOPED_TRACE(std::string(build.name) + " " + std::to_string(rate));
            // Chosen before the processor is made, so the whole run uses one build of the stage.
            useIronStageWideLanes(build.wide);
            MirelaneProcessor processor;
            processor.prepareToPlay(rate, 512);
            // Shadows the processor's own drive smoother and must match its start and ramp time.
            // At 48 kHz the ramp lasts 1440 samples, nearly three blocks, so targets change while
            // it is still moving.
            juce::SmoothedValue<double, juce::ValueSmoothingTypes::Linear> h(0.15);
            h.reset(rate, 0.03);
            DirectIronChannel reference[2];

            const int blocks = (int)(10.0 * rate / 512); // ten seconds
            int misses = 0;
            double worstState = 0.0;
            for (int block = 0; block < blocks; ++block)
            {
                // "iron" moves through its whole range; the level sweeps from whispers to clipping.
                const float iron = 0.5f + 0.5f * (float)std::sin(0.01 * block);
                setPlainValue(processor, "iron", iron);
                // Read back from the processor, so any rounding of the parameter reaches both
                // evaluations alike.
                h.setTargetValue((double)processor.ironValue->load());

                juce::AudioBuffer<float> buffer(2, 512);
                for (int i = 0; i < 512; ++i)
                {
                    const double t = (block * 512 + i) / rate;
                    // The level runs between 0.01 and 2.01, about three times in ten seconds.
                    const double level = 0.01 + 2.0 * (0.5 + 0.5 * std::sin(2 * pi * 0.3 * t));
                    buffer.setSample(
                        0, i,
                        (float)(level * std::sin(2 * pi * 110 * t) + 0.1 * std::sin(2 * pi * 3000 * t)));
                    buffer.setSample(1, i, (float)(level * std::sin(2 * pi * 173 * t + 1.0)));
                }
                // The stage overwrites its buffer, so the reference needs a copy made beforehand.
                juce::AudioBuffer<float> input(buffer);
                processor.processIronStage(buffer);
                for (int i = 0; i < 512; ++i)
                {
                    // Taken once per frame, outside the channel loop: both channels share one
                    // drive value, and a second call would run the ramp at double speed.
                    const double hi = h.getNextValue();
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        const float expected =
                            directIronSample(reference[ch], input.getSample(ch, i), hi, rate);
                        const double error = std::abs((double)buffer.getSample(ch, i) - (double)expected);
                        // The negated comparison also catches NaN. Every miss is counted, but only
                        // the first five are printed.
                        if (!(error <= floatTolerance(expected)) && misses++ < 5)
                            ADD_FAILURE() << "block " << block << " sample " << i << " channel " << ch << ": "
                                          << buffer.getSample(ch, i) << " against " << expected;
                    }
                }
                // Before the rounding to float the two evaluations agree far more closely.
                for (int ch = 0; ch < 2; ++ch)
                {
                    // The blocker's output is still a double and feeds back into itself, so a slow
                    // drift shows here before it reaches the float samples.
                    const double difference =
                        std::abs(processor.ironChannelState[ch].dcBlockerOut - reference[ch].dcOut);
                    ASSERT_TRUE(difference <= 1e-12)
                        << "block " << block << " channel " << ch << ": "
                        << processor.ironChannelState[ch].dcBlockerOut << " against " << reference[ch].dcOut;
                    worstState = std::max(worstState, difference);
                }
            }
            EXPECT_EQ(misses, 0);
            char worst[32];
            // Three significant digits in exponent form, since fixed decimals would print
            // differences below 1e-12 as zero. Build name and rate in the key keep the runs apart.
            std::snprintf(worst, sizeof worst, "%.3g", worstState);
            RecordProperty(std::string("worstState_") + build.name + std::to_string((int)rate), worst);
        }
    // The choice belongs to no processor and outlasts the loop, so the wide lanes are switched on
    // again for whatever runs next.
    useIronStageWideLanes(true);
}
} // namespace
