#pragma once

#include "renders/mic_model_settings.h"

#include <vector>

// Hysteretic core of the output transformer. h is the core field, m the normalised magnetisation.
struct TransformerCore
{
    double coreScale = 0.0;
    double coreAlpha = 0.0;
    double coreReversibility = 0.0;
    double corePinning = 0.0;
    double couplingCornerHz = 0.0;
    double transformerDrive = 0.0;
    double h = 0.0;
    double m = 0.0;

    // Time derivatives of h and m for drive u at state (h, m); wc is the coupling corner in rad/s.
    void derivative(double u, double h, double m, double wc, double& dh, double& dm) const;
};

// The 129-tap Kaiser-windowed sinc shared by the 4x up- and down-sampler.
const std::vector<double>& oversamplingKernel();

// The microphone model at 48 kHz, worked at -18 LUFS and returned at the input's level.
// Inputs shorter than 4096 samples come back unchanged.
std::vector<float> applyMicModel(const std::vector<float>& x, const MicModelSettings& settings);

// Voicing sections, distance shelf, then at 192 kHz the preamp and the transformer; no net delay.
std::vector<double> processMicModel(const std::vector<double>& x, const MicModelSettings& settings);
