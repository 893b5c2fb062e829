#include "processor/mirelane_processor.h"

void MirelaneProcessor::run()
{
    while (!threadShouldExit())
        wait(40);
}
