#pragma once

#include "renders/mic_model_settings.h"

#include <cstdint>
#include <vector>

// The preamplifier circuit: a JFET common-source stage with source-resistor self-bias, or a
// triode (Koren's equations) with a cathode resistor, optionally with local negative feedback.
struct PreampModel
{
    std::int32_t stageKind = 0;
    double fetIdss = 0.0;
    double fetPinchOffVolts = 0.0;
    double triodeMu = 0.0;
    double triodeEx = 0.0;
    double triodeKg1 = 0.0;
    double triodeKp = 0.0;
    double triodeKvb = 0.0;
    double supplyVolts = 0.0;
    double loadOhms = 0.0;
    double biasOhms = 0.0;
    double feedbackLoopGain = 0.0;
    double cathodeVolts = 0.0;   // triode cathode at rest; 0 for the JFET
    double quiescentVolts = 0.0; // output voltage at zero input

    // Plate current for grid-to-cathode voltage eg and plate-to-cathode voltage ep; 0 when ep <= 0.
    double triodePlateCurrent(double eg, double ep) const;
    // Plate or drain voltage for input voltage x at the grid or gate.
    double outputVoltage(double x) const;
    // Output swing (positive for positive input) with the feedback factor t; t <= 0 means none.
    double outputWithFeedback(double u, double t) const;
};

// Drain current of the JFET stage at gate voltage x, bisected on [lo, hi].
double solveFetCurrent(double lo, double hi, double x, const PreampModel& model);

struct PreampTable
{
    std::vector<double> values; // 4097 entries; entry j is input (2j/4096 - 1) * rangeVolts
    double rangeVolts = 0.0;
};

// The stage's transfer curve with its operating point removed and unit small-signal gain.
PreampTable buildPreampTable(const MicModelSettings& settings, double rangeVolts);

// The circuit constants of the settings, the rest point computed as the table builder does it.
PreampModel makePreampModel(const MicModelSettings& settings);
