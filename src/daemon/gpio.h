// The GPIO library as the daemon uses it: one chip, lines got by offset and requested
// once, their event descriptors, one event read at a time, values, and the end. The build
// links one implementation: gpio_v1.cpp (libgpiod 1.5/1.6) or gpio_v2.cpp (libgpiod 2).
// Nothing else of the daemon sees the library.
#pragma once

struct GpioChip;
struct GpioLine;

// The lines one chip hands out: line 17 and the three trigger lines.
inline constexpr unsigned kGpioMaxLines = 4;

// nullptr when the chip cannot be opened or its information read.
GpioChip* gpioOpenChip(const char* path);
// nullptr when the chip has no such line or its information cannot be read.
GpioLine* gpioGetLine(GpioChip* chip, unsigned offset);
// Requests the line as an output driven to value at once. Negative on failure.
int gpioRequestOutput(GpioLine* line, const char* consumer, int value);
// Requests the line as an input with pull-down bias, for its rising edges. Negative on failure.
int gpioRequestRisingEdges(GpioLine* line, const char* consumer);
// The descriptor that becomes readable when the line has an event queued.
int gpioEventFd(GpioLine* line);
// Reads exactly one queued event into the chip's event record. Negative on failure.
int gpioReadEvent(GpioLine* line);
// The line's level (0 or 1), negative on failure, with errno set.
int gpioGetValue(GpioLine* line);
int gpioSetValue(GpioLine* line, int value);
// Releases every requested line, in the order of their offsets, then closes the chip.
void gpioCloseChip(GpioChip* chip);
// The running library's own version string, e.g. "1.6.3".
const char* gpioLibraryVersion();
