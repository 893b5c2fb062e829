#pragma once

#include <cstdint>

// Parameters of the voicing chain's microphone model: preamplifier circuit and drive, transformer
// core, voicing filter sections and the distance shelf. Plain data, trivially copyable.
struct MicModelSettings
{
    // Preamplifier circuit (the first twelve fields are the preamp model's constants).
    std::int32_t stageKind = 0; // 0 JFET with source resistor, 1 triode with cathode resistor
    double fetIdss = 0.004;
    double fetPinchOffVolts = -2.5;
    double triodeMu = 34.0;
    double triodeEx = 1.35;
    double triodeKg1 = 3000.0;
    double triodeKp = 350.0;
    double triodeKvb = 1300.0;
    double supplyVolts = 24.0;
    double loadOhms = 22000.0;
    double biasOhms = 3200.0;
    double feedbackLoopGain = 0.0;

    double inputRangeVolts = 2.0; // the preamp table spans +-this input voltage
    double preampDrive = 0.0;     // volts per unit of signal; <= 0 switches the preamp off

    // Transformer core.
    double coreScale = 2000.0;
    double coreAlpha = 0.5;
    double coreReversibility = 0.3;
    double corePinning = 0.6;
    double couplingCornerHz = 12.0;
    double transformerDrive = 1.0; // field units per unit of signal
    double transformerState[3] = {0.0, 0.0, 0.0};
    bool transformerEnabled = true;

    // Voicing biquads at 48 kHz: b0, b1, b2, a1, a2 (a0 = 1); unused rows stay 0.
    std::int32_t sectionCount = 0;
    double sections[16][5] = {};

    // Distance shelf.
    double referenceDistanceM = 0.15;
    double distanceM = 0.15;
    double shelfFactor = 0.5;
};

// The record for voicing type 1 or 2 (anything else gives type 0), with both drives scaled by
// gainDb and the given microphone distance in metres.
MicModelSettings makeMicModelSettings(int type, double gainDb, double distanceM);

extern const double voicingSectionsType1[9][5];
extern const double voicingSectionsType2[7][5];
