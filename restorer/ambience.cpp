#include "restorer/ambience.h"

std::vector<float> makeRoomImpulse(double, double)
{
    return {};
}

std::vector<float> restoreAmbience(const std::vector<float>&, const std::vector<float>& wet, double, double,
                                   double)
{
    return wet;
}
