// The operations of a daemon that a scenario can make fail. The call-log line of each starts
// with its name, and Board::fail() accepts exactly these names.
#pragma once

#include <string>

namespace sim {

struct Operation {
    const char* name;
    const char* what;  // what the daemon did, and what `line` matches when made to fail
};

inline constexpr Operation kOperations[] = {
    {"chip_info", "GPIO_GET_CHIPINFO_IOCTL on the chip"},
    {"line_info", "GPIO_GET_LINEINFO_IOCTL or GPIO_V2_GET_LINEINFO_IOCTL on the chip; line: the offset asked about"},
    {"line_handle",
     "GPIO_GET_LINEHANDLE_IOCTL, or GPIO_V2_GET_LINE_IOCTL for lines without edges, on the chip; "
     "line: the first offset requested"},
    {"line_event",
     "GPIO_GET_LINEEVENT_IOCTL, or GPIO_V2_GET_LINE_IOCTL for one line's edges, on the chip; "
     "line: the offset requested"},
    {"line_request", "GPIO_V2_GET_LINE_IOCTL that no v1 request says the same as; line: the first offset"},
    {"get_values",
     "GPIOHANDLE_GET_LINE_VALUES_IOCTL or GPIO_V2_LINE_GET_VALUES_IOCTL on a line descriptor; "
     "line: the first line asked about"},
    {"set_values",
     "GPIOHANDLE_SET_LINE_VALUES_IOCTL or GPIO_V2_LINE_SET_VALUES_IOCTL on a line descriptor; "
     "line: the first line set"},
    {"set_config", "GPIOHANDLE_SET_CONFIG_IOCTL on a line descriptor; line: its first line"},
    {"event_read", "read() of a line's event descriptor (v1 or v2); a failed read still takes its events"},
    {"i2c_slave", "I2C_SLAVE on the bus descriptor"},
    {"bus_ioctl", "any other ioctl on the bus descriptor"},
    {"bus_read", "read() on the bus descriptor: one transaction from the MSP"},
    {"bus_write", "write() on the bus descriptor: one transaction to the MSP"},
    {"poll", "the daemon's wait"},
};

// The operation's index in kOperations; an unknown name ends the process with a message,
// since a misspelt failure would otherwise let a test pass without testing anything.
int operationIndex(const std::string& name);

}  // namespace sim
