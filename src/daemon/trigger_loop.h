// Trigger loop: serves edges on the trigger lines and the pulse command file.
#pragma once

#include <cstddef>
#include <gpiod.h>

#include "daemon/startup.h"

struct TriggerBinding {
    gpiod_line* line;
    unsigned offset;
    TriggerSlot slot;  // position in the wait set
    const char* edgeMsg;
    bool needsConfirmation;
    const char* confirmedMsg;
    const char* glitchMsg;
    int (*operation)();
};

// Runs until the wait fails or stopFd (openStopSignals) becomes readable
// (returns 0), or a trigger line's descriptor reports an error or hang-up
// (returns 1); closes the bus and the chip.
int runTriggerLoop(const GpioHandles& gpio, int stopFd);
