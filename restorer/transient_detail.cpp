#include "restorer/transient_detail.h"

std::vector<float> matchTransientDetail(const std::vector<float>&, const std::vector<float>& wet, double,
                                        double)
{
    return wet;
}

std::vector<TransientDetailChunk> planTransientDetailChunks(std::size_t)
{
    return {};
}

double transientDetailWeight(std::size_t, std::size_t, bool, bool)
{
    return 1.0;
}
