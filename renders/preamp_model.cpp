/*
 * Solves a JFET or triode amplifier stage by bisection and samples its transfer curve into a
 * table. makePreampModel copies the constants and finds the resting voltages, outputVoltage solves
 * the bare stage for one input, and outputWithFeedback wraps that in a second solve.
 * buildPreampTable then measures the slope at rest and divides the curve by it. The resting
 * voltages must be set before outputWithFeedback is called, since swings are measured from them.
 */
#include "renders/preamp_model.h"

#include "dsp/parallel_for.h"

#include <algorithm>
#include <cmath>

namespace
{
// Sixty halvings shrink a 24 V bracket to about 2e-17 V, so the loop needs no tolerance test.
constexpr int halvings = 60;
constexpr int tableSize = 4097;

// Plain bisection with a fixed count of halvings: a positive residual moves the upper end.
template <typename Residual> double bisect(double lo, double hi, const Residual& residual)
{
    // The residual must rise through zero inside the bracket; without a sign change the result
    // runs to one of the ends.
    for (int step = 0; step < halvings; ++step)
    {
        const double mid = (lo + hi) * 0.5;
        if (residual(mid) > 0.0)
            hi = mid;
        else
            lo = mid;
    }
    return (lo + hi) * 0.5;
}
} // namespace

double PreampModel::triodePlateCurrent(double eg, double ep) const
{
    // This also keeps a negative base out of pow, which would give NaN for a fractional exponent.
    if (ep <= 0.0)
        return 0.0;
    double e = triodeKp * (1.0 / triodeMu + eg / std::sqrt(triodeKvb + ep * ep));
    // Above 30, log(1 + exp(e)) differs from e by less than 1e-13, so e is kept as it is and exp
    // cannot overflow.
    if (e <= 30.0)
        e = std::log1p(std::exp(e));
    return std::pow((ep / triodeKp) * e, triodeEx) / triodeKg1;
}

double solveFetCurrent(double lo, double hi, double x, const PreampModel& model)
{
    return bisect(lo, hi,
                  [&](double current)
                  {
                      // More current lowers vgs, so the residual rises as bisect needs. The lower
                      // clamp makes f zero at pinch-off; without it the square would turn the
                      // current on again below pinch-off.
                      const double vgs =
                          std::max(model.fetPinchOffVolts, std::min(0.5, x - current * model.biasOhms));
                      const double f = 1.0 - vgs / model.fetPinchOffVolts;
                      return current - model.fetIdss * f * f;
                  });
}

double PreampModel::outputVoltage(double x) const
{
    // The cathode stays at its resting voltage here, whatever the signal does.
    if (stageKind == 1)
        return bisect(0.0, supplyVolts,
                      [&](double plate) {
                          return plate - (supplyVolts - loadOhms * triodePlateCurrent(x - cathodeVolts,
                                                                                      plate - cathodeVolts));
                      });
    // The upper bound is the current that drops the whole supply across the load, 24 / 22000 =
    // 1.09 mA with the defaults, so the output stays between 0 and the supply.
    const double current = solveFetCurrent(0.0, supplyVolts / loadOhms, x, *this);
    return supplyVolts - current * loadOhms;
}

double PreampModel::outputWithFeedback(double u, double t) const
{
    if (t <= 0.0)
        return quiescentVolts - outputVoltage(u);
    // The swing feeds back into its own input, so it is solved for. A larger swing lowers the
    // effective input, which keeps the residual rising.
    return bisect(-supplyVolts, supplyVolts,
                  [&](double swing) { return swing - (quiescentVolts - outputVoltage(u - swing * t)); });
}

PreampModel makePreampModel(const MicModelSettings& settings)
{
    PreampModel model;
    model.stageKind = settings.stageKind;
    model.fetIdss = settings.fetIdss;
    model.fetPinchOffVolts = settings.fetPinchOffVolts;
    model.triodeMu = settings.triodeMu;
    model.triodeEx = settings.triodeEx;
    model.triodeKg1 = settings.triodeKg1;
    model.triodeKp = settings.triodeKp;
    model.triodeKvb = settings.triodeKvb;
    model.supplyVolts = settings.supplyVolts;
    model.loadOhms = settings.loadOhms;
    model.biasOhms = settings.biasOhms;
    model.feedbackLoopGain = settings.feedbackLoopGain;

    if (model.stageKind == 1)
    {
        // Resting cathode current: the plate sees the supply less the drop over load and cathode.
        const double current =
            bisect(0.0, model.supplyVolts / model.loadOhms,
                   [&](double i)
                   {
                       return i - model.triodePlateCurrent(-model.biasOhms * i, model.supplyVolts -
                                                                                    i * model.loadOhms -
                                                                                    i * model.biasOhms);
                   });
        model.cathodeVolts = current * model.biasOhms;
    }
    // This must follow the cathode solve, because the triode branch of outputVoltage reads
    // cathodeVolts.
    model.quiescentVolts = model.outputVoltage(0.0);
    return model;
}

PreampTable buildPreampTable(const MicModelSettings& settings, double rangeVolts)
{
    const PreampModel model = makePreampModel(settings);

    const double q = model.quiescentVolts;
    const double openLoopGain = ((q - model.outputVoltage(1e-4)) - (q - model.outputVoltage(-1e-4))) / 2e-4;
    // Turns loop gain into a feedback factor: an open-loop gain of 20 and a loop gain of 3 give t
    // = 0.15 and a closed-loop gain near 20 / (1 + 3) = 5.
    const double t = model.feedbackLoopGain > 0.0 ? model.feedbackLoopGain / openLoopGain : 0.0;
    const double closedLoopGain =
        (model.outputWithFeedback(1e-4, t) - model.outputWithFeedback(-1e-4, t)) / 2e-4;

    PreampTable table;
    table.rangeVolts = rangeVolts;
    table.values.resize(tableSize);
    double* values = table.values.data();

    // Entries are independent, so with feedback (a bisection inside every bisection step) they are
    // shared out over threads; every entry is computed the same way wherever it runs.
    parallelFor(tableSize, t > 0.0 ? 64 : tableSize,
                [&](int begin, int end)
                {
                    for (int j = begin; j < end; ++j)
                    {
                        // Entry 0 is -rangeVolts, entry 2048 exactly 0 and entry 4096 +rangeVolts.
                        const double u = (2.0 * j * (1.0 / 4096.0) - 1.0) * rangeVolts;
                        values[j] = model.outputWithFeedback(u, t) / closedLoopGain;
                    }
                });
    return table;
}
