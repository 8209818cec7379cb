// The daemon's main loop: wait for edges, run their exchanges, serve pulse requests.
#include "daemon/trigger_loop.h"

#include <cstdio>
#include <iostream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "msp/cal_download.h"
#include "msp/cal_readback.h"
#include "msp/heartbeat.h"
#include "vadok.h"

namespace {

constexpr int kWaitTimeoutMs = 1000;
constexpr useconds_t kConfirmDelayUs = 100;
constexpr useconds_t kPulseUs = 2'000'000;

int shutDown(gpiod_chip* chip, int status) {
    ::close(i2c_fd);
    gpiod_chip_close(chip);
    return status;
}

void serve(const TriggerBinding& row, gpiod_line_event& event) {
    gpiod_line_event_read(row.line, &event);
    std::cout << row.edgeMsg;
    if (row.needsConfirmation) {
        ::usleep(kConfirmDelayUs);
        const int level = gpiod_line_get_value(row.line);
        if (level < 0) {
            std::perror("gpiod_line_get_value");
            return;
        }
        if (level != 1) {
            std::cout << row.glitchMsg;
            return;
        }
        std::cout << row.confirmedMsg;
    }
    row.operation();
}

void servePulseCommand(gpiod_line* pulse) {
    struct stat st;
    if (::stat(command_file.c_str(), &st) != 0)
        return;
    gpiod_line_set_value(pulse, 1);
    std::cout << "GPIO17 HIGH\n";
    // Deleted as the pulse starts, so the front end sees it taken at once.
    ::unlink(command_file.c_str());
    ::usleep(kPulseUs);
    gpiod_line_set_value(pulse, 0);
}

// An entry that is never readable but always ready (the chip went away)
// would make every later wait return at once; stop and let a supervisor
// restart the daemon instead of spinning.
bool lostTriggerLine(const pollfd (&waitSet)[kTriggerLineCount]) {
    for (std::size_t slot = 0; slot < kTriggerLineCount; ++slot) {
        const short revents = waitSet[slot].revents;
        if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (revents & POLLIN) == 0) {
            std::cerr << "GPIO" << kTriggerOffsets[slot]
                      << " event descriptor reported an error or hang-up → stopping\n";
            return true;
        }
    }
    return false;
}

}  // namespace

int runTriggerLoop(const GpioHandles& gpio) {
    // Service order differs from wait-set order: 22 is served before 27.
    TriggerBinding bindings[] = {
        {nullptr, 4, 0, "GPIO4 rising edge detected → do I2C transaction\n", false, nullptr, nullptr,
         vadokHB},
        {nullptr, 22, 2, "GPIO22 rising edge detected → ACTION C\n", true,
         "GPIO22 confirmed HIGH, proceeding with I2C\n", "GPIO22 was LOW after event → glitch ignored\n",
         getCalFiles},
        {nullptr, 27, 1, "GPIO27 rising edge detected → WRITE CalFiles to I2C\n", true,
         "GPIO27 confirmed HIGH, proceeding with I2C write\n",
         "GPIO27 was LOW after event → glitch ignored\n", sendCalFiles},
    };
    for (TriggerBinding& row : bindings)
        row.line = gpio.triggers[row.waitSlot];

    pollfd waitSet[kTriggerLineCount];
    for (std::size_t slot = 0; slot < kTriggerLineCount; ++slot)
        waitSet[slot] = {gpiod_line_event_get_fd(gpio.triggers[slot]), POLLIN, 0};

    gpiod_line_event event;
    for (;;) {
        if (::poll(waitSet, kTriggerLineCount, kWaitTimeoutMs) < 0) {
            std::perror("poll");
            return shutDown(gpio.chip, 0);
        }
        for (const TriggerBinding& row : bindings) {
            if ((waitSet[row.waitSlot].revents & POLLIN) != 0)
                serve(row, event);
        }
        servePulseCommand(gpio.pulse);
        if (lostTriggerLine(waitSet))
            return shutDown(gpio.chip, 1);
    }
}
