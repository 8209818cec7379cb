// Hardware bring-up: GPIO chip and lines, then the I2C bus addressed to the MSP.
#include "daemon/startup.h"

#include <fcntl.h>
#include <iostream>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>

#include "vadok.h"

namespace {
constexpr char kI2cBusPath[] = "/dev/i2c-1";
// The 7-bit address, without the read/write bit, as I2C_SLAVE expects it.
constexpr int kMspAddress = 0x71;
}  // namespace

bool bringUpHardware(GpioHandles& gpio) {
    gpio.chip = gpiod_chip_open(kGpioChipPath);
    if (gpio.chip == nullptr) {
        std::cerr << "Failed to open GPIO chip\n";
        return false;
    }
    // This only looks the line up; the request below claims it.
    gpio.pulse = gpiod_chip_get_line(gpio.chip, kPulseLineOffset);
    if (gpio.pulse == nullptr) {
        std::cerr << "Failed to get line 17\n";
        return false;
    }
    // Requested with its value, so the line is driven low as soon as it becomes an output, before
    // any trigger can be served.
    if (gpiod_line_request_output(gpio.pulse, kPulseConsumer, kPulseInitialValue) < 0) {
        std::cerr << "Failed to request line as output\n";
        return false;
    }
    std::cout << "GPIO17 set LOW\n";
    // The read-back only feeds the log: if it fails, start-up goes on.
    const int level = gpiod_line_get_value(gpio.pulse);
    if (level < 0) {
        std::cerr << "Failed to read line value\n";
    } else {
        std::cout << "GPIO17 current value = " << level;
        endLogLine(std::cout);
    }

    // All three are fetched before any is tested; one message covers them all.
    bool allLines = true;
    // slotsInOrder ensures that i is also the line's slot, so the loop can index gpio.triggers by
    // slot.
    for (std::size_t i = 0; i < kTriggerLineCount; ++i) {
        gpio.triggers[i] = gpiod_chip_get_line(gpio.chip, kTriggerLines[i].offset);
        if (gpio.triggers[i] == nullptr)
            allLines = false;
    }
    if (!allLines) {
        std::cerr << "Failed to get one or more GPIO lines\n";
        return false;
    }
    const gpiod_line_request_config config = {kTriggerConsumer, kTriggerRequestType, kTriggerFlags};
    for (gpiod_line* line : gpio.triggers) {
        // Edges are queued by the kernel from this request on, so one that arrives while the bus
        // is being opened still waits for the loop.
        if (gpiod_line_request(line, &config, kTriggerDefaultValue) < 0) {
            std::cerr << "Failed to request GPIO events with pull-down\n";
            return false;
        }
    }

    i2c_fd = ::open(kI2cBusPath, O_RDWR);
    if (i2c_fd < 0) {
        std::cerr << "Failed to open I2C device\n";
        return false;
    }
    // The address stays with the descriptor for later plain reads and writes. Nothing is sent on
    // the bus here, so success does not show that the MSP answers.
    if (::ioctl(i2c_fd, I2C_SLAVE, kMspAddress) < 0) {
        std::cerr << "Failed to set I2C slave address\n";
        return false;
    }
    // The lines are named in wait-set order.
    std::cout << "Waiting for GPIO triggers on ";
    // Slot 0 gets no comma before it, which gives "4,27,22".
    for (const TriggerLine& line : kTriggerLines)
        std::cout << (line.slot == 0 ? "" : ",") << line.offset;
    std::cout << "...\n";
    return true;
}
