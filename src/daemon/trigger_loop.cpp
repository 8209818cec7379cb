// The daemon's main loop: wait for edges, run their exchanges, serve pulse requests.
#include "daemon/trigger_loop.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/metrics_file.h"
#include "daemon/service_notify.h"
#include "exchange/outcome_file.h"
#include "msp/cal_download.h"
#include "msp/cal_readback.h"
#include "msp/heartbeat.h"
#include "vadok.h"

namespace {

constexpr int kWaitTimeoutMs = 1000;
constexpr useconds_t kConfirmDelayUs = 100;
constexpr useconds_t kPulseUs = 2'000'000;

// The wait set: the trigger lines at their slots, then the stop signals.
constexpr std::size_t kSlotSignals = kTriggerLineCount;
constexpr std::size_t kWaitSlots = kTriggerLineCount + 1;

int shutDown(GpioChip* chip, int status) {
    writeMetricsFile(true);
    ::close(i2c_fd);
    gpioCloseChip(chip);
    std::cout.flush();
    return status;
}

void serve(const TriggerBinding& row) {
    gpioReadEvent(row.line);
    std::cout << row.edgeMsg;
    if (row.needsConfirmation) {
        ::usleep(kConfirmDelayUs);
        const int level = gpioGetValue(row.line);
        if (level < 0) {
            std::perror("gpiod_line_get_value");
            return;
        }
        if (level != 1) {
            ++counts.glitches[row.slot];
            std::cout << row.glitchMsg;
            return;
        }
        std::cout << row.confirmedMsg;
    }
    row.operation();  // its status is not acted on: each exchange reports through its own lines
}

// A pulse request that could not be removed, known by its device and inode,
// so that it asks for one pulse only.
struct StuckRequest {
    bool known;
    dev_t dev;
    ino_t ino;
};

// Everything that can block (the log, the unlink and its error line) is done
// before line 17 rises: between HIGH and LOW there is only the sleep. A keep-alive
// goes out on each side of the pulse, which outlasts a pass.
void servePulseCommand(GpioLine* pulse, StuckRequest& stuck) {
    // The name's own presence: any object there is a request, a symbolic link included
    // whatever it points to, and no link is followed (a hung mount cannot hold the loop).
    struct stat st;
    if (::fstatat(AT_FDCWD, command_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        stuck.known = false;
        return;
    }
    if (stuck.known && st.st_dev == stuck.dev && st.st_ino == stuck.ino)
        return;
    stuck.known = false;
    std::cout << "GPIO17 HIGH\n";
    flushLog(std::cout);
    // Deleted as the pulse starts, so the front end sees it taken at once. A
    // request already withdrawn is not stuck: its inode may come back with the next.
    bool failed = false;
    if (::unlink(command_file.c_str()) != 0) {
        const int err = errno;
        std::perror("unlink");
        if (err != ENOENT) {
            stuck = {true, st.st_dev, st.st_ino};
            failed = true;
        }
    }
    keepServiceAlive();
    const int high = gpioSetValue(pulse, 1);
    ::usleep(kPulseUs);
    const int low = gpioSetValue(pulse, 0);
    keepServiceAlive();
    ++counts.pulses;
    if (failed || high < 0 || low < 0)
        ++counts.pulseFailures;
    beginOutcome(outcomes.pulse);
    endOutcome(outcomes.pulse);
    writeOutcomeFile();
}

// An entry that is never readable but always ready (the chip went away)
// would make every later wait return at once; stop and let a supervisor
// restart the daemon instead of spinning.
bool lostTriggerLine(const pollfd (&waitSet)[kWaitSlots]) {
    for (std::size_t slot = 0; slot < kTriggerLineCount; ++slot) {
        const short revents = waitSet[slot].revents;
        if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (revents & POLLIN) == 0) {
            std::cerr << "GPIO" << kTriggerLines[slot].offset
                      << " event descriptor reported an error or hang-up → stopping\n";
            return true;
        }
    }
    return false;
}

// The trigger table in service order: 22 is served before 27, although 27
// comes first in the wait set.
constexpr TriggerBinding kBindings[kTriggerLineCount] = {
    {nullptr, kTriggerLines[kSlotHeartbeat].offset, kSlotHeartbeat, "GPIO4 rising edge detected → do I2C transaction\n",
     false, nullptr, nullptr, vadokHB},
    {nullptr, kTriggerLines[kSlotReadBack].offset, kSlotReadBack, "GPIO22 rising edge detected → ACTION C\n", true,
     "GPIO22 confirmed HIGH, proceeding with I2C\n", "GPIO22 was LOW after event → glitch ignored\n", getCalFiles},
    {nullptr, kTriggerLines[kSlotDownload].offset, kSlotDownload,
     "GPIO27 rising edge detected → WRITE CalFiles to I2C\n", true,
     "GPIO27 confirmed HIGH, proceeding with I2C write\n", "GPIO27 was LOW after event → glitch ignored\n",
     sendCalFiles},
};

constexpr bool servedInOrder() {
    for (std::size_t i = 0; i < kTriggerLineCount; ++i)
        if (kTriggerLines[kBindings[i].slot].service != i)
            return false;
    return true;
}
static_assert(servedInOrder(), "the trigger table follows the lines' order of service");

}  // namespace

int runTriggerLoop(const GpioHandles& gpio, int stopFd) {
    TriggerBinding bindings[kTriggerLineCount];
    for (std::size_t i = 0; i < kTriggerLineCount; ++i) {
        bindings[i] = kBindings[i];
        bindings[i].line = gpio.triggers[bindings[i].slot];
    }

    pollfd waitSet[kWaitSlots];
    for (std::size_t slot = 0; slot < kTriggerLineCount; ++slot)
        waitSet[slot] = {gpioEventFd(gpio.triggers[slot]), POLLIN, 0};
    waitSet[kSlotSignals] = {stopFd, POLLIN, 0};  // a negative fd is never ready

    StuckRequest stuck{};
    for (;;) {
        // Nothing written may wait in a buffer while the daemon is idle, and a
        // write that failed in the last pass must not silence the next.
        flushLog(std::cout);
        std::cerr.clear();
        tellServiceManager(kWaitTimeoutMs);
        writeMetricsFile(false);
        if (::poll(waitSet, kWaitSlots, kWaitTimeoutMs) < 0) {
            std::perror("poll");
            return shutDown(gpio.chip, 0);
        }
        if ((waitSet[kSlotSignals].revents & POLLIN) != 0)
            return shutDown(gpio.chip, 0);
        for (const TriggerBinding& row : bindings) {
            if ((waitSet[row.slot].revents & POLLIN) != 0) {
                serve(row);
                keepServiceAliveIfDue();  // a long pass must not outlast the limit
            }
        }
        servePulseCommand(gpio.pulse, stuck);
        if (lostTriggerLine(waitSet))
            return shutDown(gpio.chip, 1);
    }
}
