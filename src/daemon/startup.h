// GPIO line table, the handles start-up hands to the loop, and hardware bring-up.
#pragma once

#include <cstddef>

#include "daemon/gpio.h"

inline constexpr char kGpioChipPath[] = "/dev/gpiochip0";

inline constexpr unsigned kPulseLineOffset = 17;
inline constexpr char kPulseConsumer[] = "set_gpio17";
inline constexpr int kPulseInitialValue = 0;

// Wait-set slots of the trigger lines; the loop adds its own slots after them.
enum TriggerSlot : std::size_t { kSlotHeartbeat, kSlotDownload, kSlotReadBack, kTriggerLineCount };

// Trigger lines in wait-set order, the order in which they are requested; a pass
// serves them in the order of service. All share one request configuration.
struct TriggerLine {
    unsigned offset;
    TriggerSlot slot;
    std::size_t service;
};
inline constexpr TriggerLine kTriggerLines[kTriggerLineCount] = {
    {4, kSlotHeartbeat, 0},
    {27, kSlotDownload, 2},
    {22, kSlotReadBack, 1},
};

constexpr bool slotsInOrder() {
    for (std::size_t i = 0; i < kTriggerLineCount; ++i)
        if (kTriggerLines[i].slot != i)
            return false;
    return true;
}
static_assert(slotsInOrder(), "each trigger line stands at its own wait-set slot");
// Each is requested for its rising edges, with pull-down bias.
inline constexpr char kTriggerConsumer[] = "i2c_trigger";

struct GpioHandles {
    GpioChip* chip;
    GpioLine* pulse;
    GpioLine* triggers[kTriggerLineCount];  // wait-set order
};

// Claims the chip, the four lines and the bus (into i2c_fd), reporting the
// first failure. Returns false on any fatal failure.
bool bringUpHardware(GpioHandles& gpio);
