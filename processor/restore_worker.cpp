// The restore worker: the processor's background thread that restores captured or dropped
// takes, renders them and keeps their renders in step with "distance".
#include "processor/restore_worker.h"

#include "processor/mirelane_processor.h"

#include "dsp/parallel_for.h"
#include "renders/mic_model_settings.h"

#include <algorithm>
#include <cmath>

int restorerThreadCount(int physicalCores)
{
    return std::clamp(physicalCores - 2, 2, 8);
}

bool distanceChangeSettled(juce::uint32 changedAtMs, juce::uint32 nowMs)
{
    return juce::uint32(nowMs - changedAtMs) > 400u;
}

void MirelaneProcessor::run()
{
    setOfflineThreadCount(restorerThreadCount(juce::SystemStats::getNumPhysicalCpus()));
    while (!threadShouldExit())
        wait(40);
}

std::unique_ptr<MicModelSettings> MirelaneProcessor::buildMicModelSettings() const
{
    const int index = micModelIndex.load();
    const double distance = appliedDistance.load();
    if (index == 0 && distance < 15.25)
        return nullptr;
    const int type = index == 1 ? 1 : (index == 2 ? 2 : 0);
    return std::make_unique<MicModelSettings>(
        makeMicModelSettings(type, 0.0, std::max(15.0, distance) / 100.0));
}

double MirelaneProcessor::proximityAmount() const
{
    const double distance = appliedDistance.load();
    if (distance >= 15.0)
        return 0.0;
    return std::clamp(std::log(15.0 / std::max(2.0, distance)) / std::log(7.5), 0.0, 1.0);
}
