// Looking things up in a daemon's recorded platform calls and console lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace e2e {

// The calls as the board renders them: what reached the GPIO chip's and the I2C bus's devices
// (ioctl, read, write, close), and the daemon's sleeps and waits. Every test builds them here.
inline std::string lineInfo(unsigned line) {
    return "line_info " + std::to_string(line);
}
inline std::string getValues(unsigned line) {
    return "get_values " + std::to_string(line);
}
inline std::string setValues(unsigned line, int value) {
    return "set_values " + std::to_string(line) + " " + std::to_string(value);
}
inline std::string eventRead(unsigned line) {
    return "event_read " + std::to_string(line);
}
inline std::string busRead(std::size_t bytes) {
    return "bus_read " + std::to_string(bytes);
}
inline std::string busWrite(std::size_t bytes) {
    return "bus_write " + std::to_string(bytes);
}
inline std::string sleepFor(long us) {
    return "sleep " + std::to_string(us);
}

inline const std::string kChipInfo = "chip_info";
// Line 17 as an output, LOW, and a trigger line as a rising-edge input with pull-down.
inline const std::string kPulseRequest = "line_handle 17 flags=output default=0 consumer=set_gpio17";
inline std::string triggerRequest(unsigned line) {
    return "line_event " + std::to_string(line) +
           " handleflags=input|bias_pull_down eventflags=rising_edge consumer=i2c_trigger";
}
inline const std::string kBusAddress = "i2c_slave 0x71";
inline const std::string kPulseSleep = sleepFor(2'000'000);
inline const std::string kWait = "poll 4 1000";

// The calls every start-up makes, in order, up to and including the first wait. The chip's
// information is read when it is opened and a line's when it is got. Then libgpiod 1 reads a
// line's info again after each request, and libgpiod 2 the chip's before each request.
#if VADOK_GPIOD_MAJOR >= 2
inline const std::vector<std::string> kStartUpCalls = {
    kChipInfo,    lineInfo(17), kChipInfo,         kPulseRequest, getValues(17),      lineInfo(4), lineInfo(27),
    lineInfo(22), kChipInfo,    triggerRequest(4), kChipInfo,     triggerRequest(27), kChipInfo,   triggerRequest(22),
    kBusAddress,  kWait,
};
#else
inline const std::vector<std::string> kStartUpCalls = {
    kChipInfo,          lineInfo(17), kPulseRequest,     lineInfo(17), getValues(17),      lineInfo(4),
    lineInfo(27),       lineInfo(22), triggerRequest(4), lineInfo(4),  triggerRequest(27), lineInfo(27),
    triggerRequest(22), lineInfo(22), kBusAddress,       kWait,
};
#endif

// The orderly end after the last wait: the bus, then the chip, which closes its lines first.
inline const std::vector<std::string> kShutDownCalls = {
    "bus_close",           "line_event_close 4",  "line_handle_close 17",
    "line_event_close 22", "line_event_close 27", "chip_close",
};

inline const std::string kWaitingLine = "Waiting for GPIO triggers on 4,27,22...\n";

inline bool isWait(const std::string& call) {
    return call.compare(0, 5, "poll ") == 0;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Index of the first call equal to what at or after from; kNone when there is none.
inline std::size_t indexOf(const std::vector<std::string>& calls, const std::string& what, std::size_t from = 0) {
    for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i] == what)
            return i;
    return kNone;
}

inline std::size_t countOf(const std::vector<std::string>& calls, const std::string& what) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), what));
}

// Whether a wait was entered strictly between positions a and b.
inline bool waitBetween(const std::vector<std::string>& calls, std::size_t a, std::size_t b) {
    for (std::size_t i = a + 1; i < b && i < calls.size(); ++i)
        if (calls[i] == kWait)
            return true;
    return false;
}

inline bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

inline bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Positions of every call equal to what.
inline std::vector<std::size_t> positionsOf(const std::vector<std::string>& calls, const std::string& what) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == what)
            out.push_back(i);
    return out;
}

}  // namespace e2e
