#include "restorer/spectral_dynamics.h"

std::vector<float> matchSpectralDynamics(const std::vector<float>&, const std::vector<float>& wet, double,
                                         double, double, double, double, double, int, int, double)
{
    return wet;
}

double spectralDynamicsBandWeight(double, double, double)
{
    return 0.0;
}
