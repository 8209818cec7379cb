// The GPIO calls on libgpiod 1.5/1.6, where lines are objects of the chip and closing the
// chip releases them.
#include "daemon/gpio.h"

#include <gpiod.h>

struct GpioLine {
    gpiod_line* line;
};

struct GpioChip {
    gpiod_chip* chip;
    gpiod_line_event event;  // filled by every read, never looked at
    GpioLine lines[kGpioMaxLines];
    unsigned lineCount;
};

namespace {
// One chip for the life of the process, as bring-up claims it.
GpioChip theChip;
}  // namespace

GpioChip* gpioOpenChip(const char* path) {
    theChip = GpioChip{};
    theChip.chip = gpiod_chip_open(path);
    return theChip.chip == nullptr ? nullptr : &theChip;
}

GpioLine* gpioGetLine(GpioChip* chip, unsigned offset) {
    if (chip->lineCount == kGpioMaxLines)
        return nullptr;
    gpiod_line* line = gpiod_chip_get_line(chip->chip, offset);
    if (line == nullptr)
        return nullptr;
    GpioLine& slot = chip->lines[chip->lineCount++];
    slot.line = line;
    return &slot;
}

int gpioRequestOutput(GpioLine* line, const char* consumer, int value) {
    return gpiod_line_request_output(line->line, consumer, value);
}

int gpioRequestRisingEdges(GpioLine* line, const char* consumer) {
    const gpiod_line_request_config config = {consumer, GPIOD_LINE_REQUEST_EVENT_RISING_EDGE,
                                              GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN};
    return gpiod_line_request(line->line, &config, 0);
}

int gpioEventFd(GpioLine* line) {
    return gpiod_line_event_get_fd(line->line);
}

int gpioReadEvent(GpioLine* line) {
    return gpiod_line_event_read(line->line, &theChip.event);
}

int gpioGetValue(GpioLine* line) {
    return gpiod_line_get_value(line->line);
}

int gpioSetValue(GpioLine* line, int value) {
    return gpiod_line_set_value(line->line, value);
}

void gpioCloseChip(GpioChip* chip) {
    gpiod_chip_close(chip->chip);  // releases its lines, lowest offset first
    chip->chip = nullptr;
    chip->lineCount = 0;
}

const char* gpioLibraryVersion() {
    return gpiod_version_string();
}
