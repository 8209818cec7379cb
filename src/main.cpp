// vadok: bridges the MSP's GPIO triggers and I2C bus to the web front end's files.
#include <iostream>

#include "daemon/guard.h"
#include "daemon/startup.h"
#include "daemon/trigger_loop.h"

int main() {
    if (getProcCntByName("vadok") >= 2) {
        std::cout << "VADOK Already Running " << std::endl;
        return 1;
    }
    GpioHandles gpio{};
    if (!bringUpHardware(gpio))
        return 1;
    return runTriggerLoop(gpio);
}
