// GPIO line table, the handles start-up hands to the loop, and hardware bring-up.
#pragma once

#include <cstddef>
#include <gpiod.h>

inline constexpr char kGpioChipPath[] = "/dev/gpiochip0";

inline constexpr unsigned kPulseLineOffset = 17;
inline constexpr char kPulseConsumer[] = "set_gpio17";
inline constexpr int kPulseInitialValue = 0;

// Trigger lines in wait-set order; all share one request configuration.
inline constexpr std::size_t kTriggerLineCount = 3;
inline constexpr unsigned kTriggerOffsets[kTriggerLineCount] = {4, 27, 22};
inline constexpr char kTriggerConsumer[] = "i2c_trigger";
inline constexpr int kTriggerRequestType = GPIOD_LINE_REQUEST_EVENT_RISING_EDGE;
inline constexpr int kTriggerFlags = GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
inline constexpr int kTriggerDefaultValue = 0;

struct GpioHandles {
    gpiod_chip* chip;
    gpiod_line* pulse;
    gpiod_line* triggers[kTriggerLineCount];  // wait-set order
};

// Claims the chip, the four lines and the bus (into i2c_fd), reporting the
// first failure. Returns false on any fatal failure.
bool bringUpHardware(GpioHandles& gpio);
