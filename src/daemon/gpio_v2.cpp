// The GPIO calls on libgpiod 2, which has no line objects: a line here is its offset and,
// once requested, a request of its own, so each line keeps a descriptor of its own. The
// library reads nothing when a chip is opened or a line is got; this side reads the chip's
// and the line's information there, so that those steps fail where they do on libgpiod 1.
// Closing the chip leaves requests held, so the end releases each of them first.
#include "daemon/gpio.h"

#include <gpiod.h>

struct GpioLine {
    unsigned offset;
    gpiod_line_request* request;
};

struct GpioChip {
    gpiod_chip* chip;
    gpiod_edge_event_buffer* events;  // room for one event, filled by every read, never looked at
    GpioLine lines[kGpioMaxLines];
    unsigned lineCount;
};

namespace {
// One chip for the life of the process, as bring-up claims it.
GpioChip theChip;

gpiod_line_request* requestLine(GpioLine* line, const char* consumer, gpiod_line_settings* settings) {
    gpiod_line_config* lineConfig = gpiod_line_config_new();
    gpiod_request_config* requestConfig = gpiod_request_config_new();
    gpiod_line_request* request = nullptr;
    if (lineConfig != nullptr && requestConfig != nullptr &&
        gpiod_line_config_add_line_settings(lineConfig, &line->offset, 1, settings) == 0) {
        gpiod_request_config_set_consumer(requestConfig, consumer);
        request = gpiod_chip_request_lines(theChip.chip, requestConfig, lineConfig);
    }
    gpiod_request_config_free(requestConfig);
    gpiod_line_config_free(lineConfig);
    gpiod_line_settings_free(settings);
    line->request = request;
    return request;
}
}  // namespace

GpioChip* gpioOpenChip(const char* path) {
    theChip = GpioChip{};
    theChip.chip = gpiod_chip_open(path);
    if (theChip.chip == nullptr)
        return nullptr;
    gpiod_chip_info* info = gpiod_chip_get_info(theChip.chip);
    theChip.events = gpiod_edge_event_buffer_new(1);
    if (info == nullptr || theChip.events == nullptr) {
        gpiod_chip_info_free(info);
        gpiod_edge_event_buffer_free(theChip.events);
        gpiod_chip_close(theChip.chip);
        theChip = GpioChip{};
        return nullptr;
    }
    gpiod_chip_info_free(info);
    return &theChip;
}

GpioLine* gpioGetLine(GpioChip* chip, unsigned offset) {
    if (chip->lineCount == kGpioMaxLines)
        return nullptr;
    gpiod_line_info* info = gpiod_chip_get_line_info(chip->chip, offset);
    if (info == nullptr)
        return nullptr;
    gpiod_line_info_free(info);
    GpioLine& slot = chip->lines[chip->lineCount++];
    slot = {offset, nullptr};
    return &slot;
}

int gpioRequestOutput(GpioLine* line, const char* consumer, int value) {
    gpiod_line_settings* settings = gpiod_line_settings_new();
    if (settings == nullptr)
        return -1;
    gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_OUTPUT);
    gpiod_line_settings_set_output_value(settings, value != 0 ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE);
    return requestLine(line, consumer, settings) == nullptr ? -1 : 0;
}

int gpioRequestRisingEdges(GpioLine* line, const char* consumer) {
    gpiod_line_settings* settings = gpiod_line_settings_new();
    if (settings == nullptr)
        return -1;
    gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_INPUT);
    gpiod_line_settings_set_edge_detection(settings, GPIOD_LINE_EDGE_RISING);
    gpiod_line_settings_set_bias(settings, GPIOD_LINE_BIAS_PULL_DOWN);
    return requestLine(line, consumer, settings) == nullptr ? -1 : 0;
}

int gpioEventFd(GpioLine* line) {
    return gpiod_line_request_get_fd(line->request);
}

int gpioReadEvent(GpioLine* line) {
    return gpiod_line_request_read_edge_events(line->request, theChip.events, 1);
}

int gpioGetValue(GpioLine* line) {
    return gpiod_line_request_get_value(line->request, line->offset);
}

int gpioSetValue(GpioLine* line, int value) {
    return gpiod_line_request_set_value(line->request, line->offset,
                                        value != 0 ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE);
}

void gpioCloseChip(GpioChip* chip) {
    // Lowest offset first, as libgpiod 1 releases a chip's lines.
    for (;;) {
        GpioLine* next = nullptr;
        for (unsigned i = 0; i < chip->lineCount; ++i) {
            GpioLine& line = chip->lines[i];
            if (line.request != nullptr && (next == nullptr || line.offset < next->offset))
                next = &line;
        }
        if (next == nullptr)
            break;
        gpiod_line_request_release(next->request);
        next->request = nullptr;
    }
    gpiod_edge_event_buffer_free(chip->events);
    gpiod_chip_close(chip->chip);
    *chip = GpioChip{};
}

const char* gpioLibraryVersion() {
    return gpiod_api_version();
}
