// vadok: bridges the MSP's GPIO triggers and I2C bus to the web front end's files.
#include <csignal>
#include <iostream>

#include "daemon/guard.h"
#include "daemon/log_priority.h"
#include "daemon/service_notify.h"
#include "daemon/startup.h"
#include "daemon/stop_signals.h"
#include "daemon/trigger_loop.h"
#include "exchange/outcome_file.h"
#include "vadok.h"

int main() {
    setUpStderr();
    // A log reader that went away must not end the daemon: its writes just fail.
    std::signal(SIGPIPE, SIG_IGN);
    // First of all, so that a stop during start-up waits for the first wait and ends there.
    const int stopFd = openStopSignals();
    if (getProcCntByName("vadok") >= 2) {
        std::cout << "VADOK Already Running ";
        endLogLine(std::cout);
        return 1;
    }
    startOutcomes(VADOK_VERSION);
    GpioHandles gpio{};
    if (!bringUpHardware(gpio))
        return 1;
    startServiceNotify();
    writeOutcomeFile();
    return runTriggerLoop(gpio, stopFd);
}
