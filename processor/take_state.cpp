/*
 * Counts a capture as armed only while its parameter is on and unspent; the timer switches a spent
 * one off.
 */
#include "processor/mirelane_processor.h"

bool MirelaneProcessor::isCaptureArmed() const
{
    return captureValue->load() > 0.5f && !captureSpent.load();
}

void MirelaneProcessor::timerCallback()
{
    if (captureSpent.load() && captureValue->load() > 0.5f)
        if (auto* capture = parameters.getParameter("capture"))
            capture->setValueNotifyingHost(0.0f);
}
