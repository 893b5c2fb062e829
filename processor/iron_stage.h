#pragma once

// The iron stage's diode clipper as a wave-digital filter: a resistive voltage source in
// parallel with a capacitor, terminated by an anti-parallel diode pair at the root. Every
// element keeps its incident wave `a` (travelling into it) and its reflected wave `b`; a port's
// voltage is (a + b) / 2.

#include <cmath>

namespace wdf
{
// Wright omega function omega(x), the solution w of w + ln(w) = x. Third-order estimate
// (piecewise cubic, after D'Angelo, Gabrielli and Turchet, "Fast approximation of the Lambert W
// function for virtual analog modelling", DAFx 2019), refined by one Newton-like step.
inline double wrightOmega3(double x) noexcept
{
    constexpr double x1 = -3.341459552768620;
    constexpr double x2 = 8.0;
    constexpr double a = -1.314293149877800e-3;
    constexpr double b = 4.775931364975583e-2;
    constexpr double c = 3.631952663804445e-1;
    constexpr double d = 6.313183464296682e-1;
    if (x < x1)
        return 0.0;
    if (x < x2)
        return ((a * x + b) * x + c) * x + d;
    return x - std::log(x);
}

inline double wrightOmega4(double x) noexcept
{
    // Below the knee the estimate is 0 and the step reduces to exp(x), exactly.
    if (x < -3.341459552768620)
        return std::exp(x);
    const double y = wrightOmega3(x);
    return y - (y - std::exp(x - y)) / (y + 1.0);
}

// The same two functions on four lanes at once, branch-free: the two omegas of one step of the
// diode pair, for two channels. Vector extensions of the compiler: one AVX register where the
// processor has it, two SSE2 registers anywhere else. Always inlined, so the vectors never cross
// a call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
namespace lanes
{
typedef double Doubles __attribute__((vector_size(32)));
typedef long long Integers __attribute__((vector_size(32)));
typedef unsigned long long Bits __attribute__((vector_size(32)));

constexpr double knee = -3.341459552768620;

constexpr double expShift = 6755399441055744.0; // 1.5 * 2^52: adding it rounds to an integer
constexpr double log2e = 1.4426950408889634;

// exp(x) for x up to 709, within a couple of units in the last place; 0 below -708, where the
// exact value is at most 3.3e-308 (and subnormal results are flushed on the audio thread
// anyway). `shifted` is x log2(e) + expShift, rounded however the caller formed it (it only
// picks the power of two, so it may be off by one from the nearest). The range checks stay off
// the dependency chain: lanes below -708 compute garbage and are replaced at the end.
[[gnu::always_inline]] inline Doubles exp(Doubles x, Doubles shifted) noexcept
{
    constexpr double ln2High = 6.93147180369123816490e-01; // exact times any k of 11 bits
    constexpr double ln2Low = 1.90821492927058770002e-10;
    const Integers underflow = x < -708.0;

    // x = k ln2 + r with |r| <= ln2 / 2 (a little more when k is the other neighbour); e^r by its
    // Taylor series to the 13th power (the remainder is below 1e-16 relative), evaluated by
    // Estrin's scheme for a short dependency chain.
    const Doubles k = shifted - expShift;
    const Doubles r = (x - k * ln2High) - k * ln2Low;
    const Doubles r2 = r * r;
    const Doubles r4 = r2 * r2;
    const Doubles r8 = r4 * r4;
    const Doubles p01 = 1.0 + r;
    const Doubles p23 = 0.5 + r * (1.0 / 6.0);
    const Doubles p45 = (1.0 / 24.0) + r * (1.0 / 120.0);
    const Doubles p67 = (1.0 / 720.0) + r * (1.0 / 5040.0);
    const Doubles p89 = (1.0 / 40320.0) + r * (1.0 / 362880.0);
    const Doubles p1011 = (1.0 / 3628800.0) + r * (1.0 / 39916800.0);
    const Doubles p1213 = (1.0 / 479001600.0) + r * (1.0 / 6227020800.0);
    const Doubles low = (p01 + r2 * p23) + r4 * (p45 + r2 * p67);
    const Doubles high = (p89 + r2 * p1011) + r4 * p1213;
    const Doubles poly = low + r8 * high;

    // 2^k from its bit pattern: the low bits of `shifted` hold k.
    const Bits kBits = (Bits)shifted - (Bits)(Doubles{} + expShift);
    const Doubles scale = (Doubles)((kBits + 1023u) << 52);
    return underflow ? Doubles{} : poly * scale;
}

[[gnu::always_inline]] inline Doubles exp(Doubles x) noexcept
{
    return exp(x, x * log2e + expShift);
}

// wrightOmega4 for arguments below 8 (the upper piece needs a logarithm: callers evaluate those
// lanes with the scalar function). The Newton step's division becomes a multiplication by a
// reciprocal that is formed while the exponential is under way.
[[gnu::always_inline]] inline Doubles wrightOmega4(Doubles x) noexcept
{
    constexpr double a = -1.314293149877800e-3;
    constexpr double b = 4.775931364975583e-2;
    constexpr double c = 3.631952663804445e-1;
    constexpr double d = 6.313183464296682e-1;
    const Integers belowKnee = x < knee;
    const Doubles y = ((a * x + b) * x + c) * x + d;
    const Doubles e = exp(belowKnee ? x : x - y);
    const Doubles inverse = 1.0 / (y + 1.0);
    const Doubles refined = y - (y - e) * inverse;
    return belowKnee ? e : refined;
}
} // namespace lanes
#pragma GCC diagnostic pop

class ResistiveVoltageSource
{
  public:
    explicit ResistiveVoltageSource(double resistance) noexcept : r(resistance) {}

    double impedance() const noexcept { return r; }
    void setVoltage(double volts) noexcept { vs = volts; }

    // Adapted: the reflected wave is the source voltage.
    double reflected() noexcept { return b = vs; }
    void incident(double wave) noexcept { a = wave; }
    double voltage() const noexcept { return 0.5 * (a + b); }

  private:
    double r;
    double vs = 0.0;
    double a = 0.0, b = 0.0;
};

class Capacitor
{
  public:
    Capacitor(double capacitance, double sampleRate) noexcept : c(capacitance) { prepare(sampleRate); }

    // New rate: new port resistance (bilinear transform), and the stored wave is cleared.
    // The owner propagates the impedance change to the adaptor above.
    void prepare(double sampleRate) noexcept
    {
        r = 1.0 / (2.0 * c * sampleRate);
        state = 0.0;
        a = b = 0.0;
    }

    double impedance() const noexcept { return r; }

    double reflected() noexcept { return b = state; }
    void incident(double wave) noexcept { state = a = wave; }
    double voltage() const noexcept { return 0.5 * (a + b); }

    // The stored wave, and the two waves of the last step when the steps ran elsewhere.
    double storedWave() const noexcept { return state; }
    void setWaves(double incidentWave, double reflectedWave) noexcept
    {
        state = a = incidentWave;
        b = reflectedWave;
    }

  private:
    double c;
    double r = 1.0;
    double state = 0.0;
    double a = 0.0, b = 0.0;
};

// Two-port parallel adaptor with its upward port adapted (reflection-free toward the parent).
template <typename Port1, typename Port2> class Parallel
{
  public:
    Parallel(Port1& first, Port2& second) noexcept : port1(first), port2(second) { updateImpedance(); }

    void updateImpedance() noexcept
    {
        const double g1 = 1.0 / port1.impedance();
        const double g2 = 1.0 / port2.impedance();
        r = 1.0 / (g1 + g2);
        port1Weight = g1 / (g1 + g2);
    }

    double impedance() const noexcept { return r; }
    double firstPortWeight() const noexcept { return port1Weight; }

    // The leaves reflect first; the adaptor's wave toward the parent is their
    // conductance-weighted mean.
    double reflected() noexcept
    {
        leaf1 = port1.reflected();
        leaf2 = port2.reflected();
        return b = leaf2 + port1Weight * (leaf1 - leaf2);
    }

    // Scatters the parent's wave into both leaves: every port sees the junction voltage
    // (a + b) / 2, so each leaf receives a + b minus its own reflected wave.
    void incident(double wave) noexcept
    {
        a = wave;
        const double sum = a + b;
        port1.incident(sum - leaf1);
        port2.incident(sum - leaf2);
    }

  private:
    Port1& port1;
    Port2& port2;
    double r = 1.0;
    double port1Weight = 0.5;
    double leaf1 = 0.0, leaf2 = 0.0;
    double a = 0.0, b = 0.0;
};

// Anti-parallel pair of identical diodes (one each way) as the root of the tree, solved in
// closed form through the Wright omega function.
template <typename Port> class DiodePair
{
  public:
    DiodePair(Port& child, double saturationCurrent, double thermalVoltage) noexcept
        : port(child), is(saturationCurrent), vt(thermalVoltage)
    {
        updateImpedance();
    }

    // The constants depend on the port resistance seen below.
    void updateImpedance() noexcept
    {
        r = port.impedance();
        logRIsOverVt = std::log(r * is / vt);
        twoVt = 2.0 * vt;
        oneOverVt = 1.0 / vt;
    }

    void incident(double wave) noexcept { a = wave; }

    // With lambda = sign(a): b = a - 2 Vt lambda (omega(L + lambda a / Vt) - omega(L - lambda a / Vt)),
    // L = ln(R Is / Vt). lambda a is |a|; at a = 0 both omegas are equal, so the sign used there
    // does not matter.
    double reflected() noexcept
    {
        const double lambda = std::copysign(1.0, a);
        const double lambdaAOverVt = std::abs(a) * oneOverVt;
        b = a - twoVt * lambda *
                    (wrightOmega4(logRIsOverVt + lambdaAOverVt) - wrightOmega4(logRIsOverVt - lambdaAOverVt));
        return b;
    }

    double logRIsOverVtConstant() const noexcept { return logRIsOverVt; }
    double twoVtConstant() const noexcept { return twoVt; }
    double oneOverVtConstant() const noexcept { return oneOverVt; }

  private:
    Port& port;
    double is;
    double vt;
    double r = 1.0;
    double logRIsOverVt = 0.0;
    double twoVt = 0.0;
    double oneOverVt = 0.0;
    double a = 0.0, b = 0.0;
};
} // namespace wdf

// Filter memory of one channel of the iron stage.
struct IronChannelState
{
    double preEmphasisIn = 0.0;
    double preEmphasisOut = 0.0;
    double deEmphasisIn = 0.0;
    double deEmphasisOut = 0.0;
    double dcBlockerIn = 0.0;
    double dcBlockerOut = 0.0;
};

// Wave-digital diode clipper of one channel: 4700 ohm source || 680 pF, anti-parallel diodes.
class IronCircuit
{
  public:
    static constexpr double sourceResistance = 4700.0;
    static constexpr double capacitance = 6.8e-10;
    static constexpr double saturationCurrent = 2.52e-9;
    static constexpr double thermalVoltage = 0.02585;

    IronCircuit() noexcept = default;
    IronCircuit(const IronCircuit&) = delete;
    IronCircuit& operator=(const IronCircuit&) = delete;

    // New rate: the capacitor's impedance changes, the adaptor and the diode constants follow,
    // and the capacitor's stored wave is cleared.
    void prepare(double sampleRate) noexcept
    {
        capacitor.prepare(sampleRate);
        parallel.updateImpedance();
        diodes.updateImpedance();
    }

    // One sample: drives the source with `sourceVoltage` and returns the voltage across the
    // capacitor (which is the voltage across the diodes).
    double process(double sourceVoltage) noexcept
    {
        source.setVoltage(sourceVoltage);
        diodes.incident(parallel.reflected());
        parallel.incident(diodes.reflected());
        return capacitor.voltage();
    }

    // What one step needs, for running many steps of both channels outside the element objects
    // (the iron stage): the adaptor's weight of the source wave, the diode constants, and the
    // capacitor's stored wave.
    struct StepConstants
    {
        double sourceWeight;
        double logRIsOverVt;
        double twoVt;
        double oneOverVt;
    };
    StepConstants stepConstants() const noexcept
    {
        return {parallel.firstPortWeight(), diodes.logRIsOverVtConstant(), diodes.twoVtConstant(),
                diodes.oneOverVtConstant()};
    }
    double capacitorWave() const noexcept { return capacitor.storedWave(); }
    // After such steps: the capacitor's new stored wave and the one it replaced.
    void setCapacitorWaves(double stored, double previous) noexcept { capacitor.setWaves(stored, previous); }

    double capacitorImpedance() const noexcept { return capacitor.impedance(); }
    double adaptorImpedance() const noexcept { return parallel.impedance(); }
    double diodeLogRIsOverVt() const noexcept { return diodes.logRIsOverVtConstant(); }

  private:
    wdf::ResistiveVoltageSource source{sourceResistance};
    wdf::Capacitor capacitor{capacitance, 48000.0};
    wdf::Parallel<wdf::ResistiveVoltageSource, wdf::Capacitor> parallel{source, capacitor};
    wdf::DiodePair<wdf::Parallel<wdf::ResistiveVoltageSource, wdf::Capacitor>> diodes{
        parallel, saturationCurrent, thermalVoltage};
};

// The iron stage picks its faster build (AVX2 and FMA) when the processor has it; tests switch
// it off to check the other build too. Not for the audio thread.
bool ironStageWideLanesAvailable() noexcept;
void useIronStageWideLanes(bool on) noexcept;
