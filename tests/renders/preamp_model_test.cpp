/*
 * Checks the preamp model for microphone types 0 to 2, from the bias point to the finished
 * transfer table. The tests go from makeMicModelSettings to makePreampModel or buildPreampTable,
 * then compare against fixed figures or against the circuit equations themselves. smallSignalGains
 * measures the gains on the model, and the table tests use them to undo the table's scaling. Two
 * tests share the figures in expectations, so a change there affects both the operating point and
 * the table checks.
 */
#include "renders/mic_model_settings.h"
#include "renders/preamp_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
// Gains for inputs near zero. loopFactor is the share of the output swing subtracted from the
// input, so openLoop times loopFactor is the loop gain.
struct Gains
{
    double openLoop, loopFactor, closedLoop;
};

Gains smallSignalGains(const PreampModel& model)
{
    const double q = model.quiescentVolts;
    Gains g;
    // Central difference of the swing, which is the quiescent voltage minus the output. Taking the
    // swing this way round makes the gain of the inverting stage positive.
    g.openLoop = ((q - model.outputVoltage(1e-4)) - (q - model.outputVoltage(-1e-4))) / 2e-4;
    // Dividing by the measured gain fixes the loop gain whatever the stage gain is: for type 1, 2
    // / 20.90 gives 0.0957. Without feedback the factor is 0 and the closed loop equals the open
    // loop.
    g.loopFactor = model.feedbackLoopGain > 0.0 ? model.feedbackLoopGain / g.openLoop : 0.0;
    g.closedLoop =
        (model.outputWithFeedback(1e-4, g.loopFactor) - model.outputWithFeedback(-1e-4, g.loopFactor)) / 2e-4;
    return g;
}

struct Expected
{
    int type;
    double cathode, quiescent, openLoop, loopFactor, closedLoop;
    std::vector<std::pair<int, double>> entries; // (index, value)
};

const std::vector<Expected>& expectations()
{
    static const std::vector<Expected> table = {
        {0, 0.0, 12.913, 5.392, 0.0, 5.392, {{0, -2.056}, {1024, -1.414}, {3072, 1.546}, {4096, 2.395}}},
        {1, 1.699, 125.07, 20.90, 0.0957, 6.965, {{0, -12.19}, {512, -12.19}, {1024, -12.19}, {4096, 17.29}}},
        {2, 1.884, 124.38, 26.43, 0.0, 26.43, {{0, -4.746}, {4096, 4.120}}},
    };
    return table;
}

// Relative tolerance for the figures given to about four digits.
void expectAbout(double actual, double expected, const char* what, int type)
{
    // The floor of 1e-9 serves expected values of 0, where a relative tolerance would allow
    // nothing. For 125.07 the margin is about 0.075.
    EXPECT_NEAR(actual, expected, std::max(1e-9, std::abs(expected) * 6e-4)) << what << ", type " << type;
}
} // namespace

TEST(PreampModel, OperatingPointAndGainsPerType)
{
    for (const Expected& e : expectations())
    {
        const MicModelSettings settings = makeMicModelSettings(e.type, 0.0, 0.15);
        const PreampModel model = makePreampModel(settings);
        const Gains g = smallSignalGains(model);
        expectAbout(model.cathodeVolts, e.cathode, "cathode", e.type);
        expectAbout(model.quiescentVolts, e.quiescent, "quiescent", e.type);
        expectAbout(g.openLoop, e.openLoop, "open-loop gain", e.type);
        expectAbout(g.loopFactor, e.loopFactor, "loop factor", e.type);
        expectAbout(g.closedLoop, e.closedLoop, "closed-loop gain", e.type);
    }
    // The feedback takes the type-1 gain to a third of the open loop (loop gain 2).
    const PreampModel triode = makePreampModel(makeMicModelSettings(1, 0.0, 0.15));
    const Gains g = smallSignalGains(triode);
    // Feedback divides the gain by one plus the loop gain: 20.90 / (1 + 2) is about 6.97.
    EXPECT_NEAR(g.closedLoop, g.openLoop / 3.0, g.openLoop * 1e-3);
}

TEST(PreampModel, TableEntriesPerType)
{
    for (const Expected& e : expectations())
    {
        const MicModelSettings settings = makeMicModelSettings(e.type, 0.0, 0.15);
        const PreampTable table = buildPreampTable(settings, settings.inputRangeVolts);
        // An assertion that ends the test, because the entries below index up to 4096. The odd
        // size gives 4096 equal steps with input 0 exactly at entry 2048.
        ASSERT_EQ(table.values.size(), 4097u);
        EXPECT_EQ(table.rangeVolts, settings.inputRangeVolts);
        for (const auto& [index, value] : e.entries)
            EXPECT_NEAR(table.values[static_cast<std::size_t>(index)], value, std::abs(value) * 1e-3)
                << "type " << e.type << " entry " << index;
    }
}

TEST(PreampModel, TablePassesThroughZeroWithUnitSlopeAndNeverFalls)
{
    for (int type = 0; type <= 2; ++type)
    {
        const MicModelSettings settings = makeMicModelSettings(type, 0.0, 0.15);
        const PreampTable table = buildPreampTable(settings, settings.inputRangeVolts);
        const std::vector<double>& v = table.values;
        EXPECT_NEAR(v[2048], 0.0, 1e-9) << "type " << type;
        const double step = 2.0 * settings.inputRangeVolts / 4096.0;
        // Slope across two steps around the centre. It is 1 because the entries are divided by the
        // closed-loop gain, which leaves quiet signals at their level.
        EXPECT_NEAR((v[2049] - v[2047]) / (2.0 * step), 1.0, 0.02) << "type " << type;
        // Equal neighbours are allowed, since the curve goes flat where the stage saturates: type
        // 1 holds -12.19 from entry 0 to 1024.
        for (std::size_t j = 1; j < v.size(); ++j)
            ASSERT_GE(v[j], v[j - 1] - 1e-12) << "type " << type << " entry " << j;
    }
}

TEST(PreampModel, TableIsTheFeedbackSolutionOverTheClosedLoopGain)
{
    // Each entry v solves v = G(u - t v) for the open-loop swing G, scaled by the closed-loop gain.
    const MicModelSettings settings = makeMicModelSettings(1, 0.0, 0.15);
    const PreampModel model = makePreampModel(settings);
    const Gains g = smallSignalGains(model);
    const PreampTable table = buildPreampTable(settings, settings.inputRangeVolts);
    for (int j : {0, 700, 1500, 2048, 2600, 3500, 4096})
    {
        const double u = (2.0 * j / 4096.0 - 1.0) * settings.inputRangeVolts;
        // Multiplying by the closed-loop gain turns the entry back into volts of swing, the
        // quantity the feedback equation is written in.
        const double swing = table.values[static_cast<std::size_t>(j)] * g.closedLoop;
        const double openLoop = model.quiescentVolts - model.outputVoltage(u - swing * g.loopFactor);
        EXPECT_NEAR(swing, openLoop, 1e-6) << "entry " << j;
    }
    // Wherever an entry is computed, it is exactly the closed-loop output at its own input.
    for (int j = 0; j <= 4096; j += 61)
    {
        const double u = (2.0 * j * (1.0 / 4096.0) - 1.0) * settings.inputRangeVolts;
        // Exact equality, so the gains measured here must match the table's to the last bit.
        // Reordering the arithmetic in smallSignalGains can break this even when the results agree
        // closely.
        EXPECT_EQ(table.values[static_cast<std::size_t>(j)],
                  model.outputWithFeedback(u, g.loopFactor) / g.closedLoop)
            << "entry " << j;
    }
}

TEST(PreampModel, PlateCurrentIsZeroWithoutPlateVoltage)
{
    const PreampModel model = makePreampModel(makeMicModelSettings(2, 0.0, 0.15));
    for (double eg : {-50.0, -2.0, 0.0, 3.0, 100.0})
    {
        EXPECT_EQ(model.triodePlateCurrent(eg, 0.0), 0.0);
        EXPECT_EQ(model.triodePlateCurrent(eg, -10.0), 0.0);
        // Even at a grid voltage of -50 the current stays above zero, so the model must not cut
        // off to exactly 0.
        EXPECT_GT(model.triodePlateCurrent(eg, 100.0), 0.0);
    }
}

TEST(PreampModel, OutputStaysWithinTheSupply)
{
    for (int type = 0; type <= 2; ++type)
    {
        const PreampModel model = makePreampModel(makeMicModelSettings(type, 0.0, 0.15));
        // The sweep drives the stage far past its linear range, where the output has to level off
        // between ground and the supply.
        for (double x = -200.0; x <= 200.0; x += 3.7)
        {
            const double v = model.outputVoltage(x);
            EXPECT_GE(v, 0.0) << "type " << type << " input " << x;
            EXPECT_LE(v, model.supplyVolts) << "type " << type << " input " << x;
        }
    }
}

TEST(PreampModel, FetCurrentFollowsTheSelfBiasedSquareLaw)
{
    const PreampModel model = makePreampModel(makeMicModelSettings(0, 0.0, 0.15));
    for (double x : {-3.0, -1.0, 0.0, 0.5, 2.0})
    {
        // The second argument is the largest current the load can pass, with the whole supply
        // across it.
        const double current = solveFetCurrent(0.0, model.supplyVolts / model.loadOhms, x, model);
        // The current lowers its own gate voltage through the bias resistor, so the solution is
        // checked by putting it back into the equation. At pinch-off f is 0 and no current flows;
        // at vgs 0 f is 1 and the current is fetIdss.
        const double vgs = std::max(model.fetPinchOffVolts, std::min(0.5, x - current * model.biasOhms));
        const double f = 1.0 - vgs / model.fetPinchOffVolts;
        EXPECT_NEAR(current, model.fetIdss * f * f, 1e-12) << "gate " << x;
    }
}
