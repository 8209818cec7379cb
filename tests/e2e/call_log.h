// Looking things up in a daemon's recorded platform calls and console lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace e2e {

// The calls every start-up makes, in order, up to and including the first wait.
inline const std::vector<std::string> kStartUpCalls = {
    "chip_open /dev/gpiochip0",
    "get_line 17",
    "request_output 17 set_gpio17 0",
    "get_value 17",
    "get_line 4",
    "get_line 27",
    "get_line 22",
    "request 4 i2c_trigger type=5 flags=16 default=0",
    "request 27 i2c_trigger type=5 flags=16 default=0",
    "request 22 i2c_trigger type=5 flags=16 default=0",
    "bus_open /dev/i2c-1 flags=2",
    "bus_ioctl 0x703 0x71",
    "event_get_fd 4",
    "event_get_fd 27",
    "event_get_fd 22",
    "poll 4 1000",
};

inline const std::string kWait = "poll 4 1000";
inline const std::string kWaitingLine = "Waiting for GPIO triggers on 4,27,22...\n";

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Index of the first call equal to what at or after from; kNone when there is none.
inline std::size_t indexOf(const std::vector<std::string>& calls, const std::string& what,
                           std::size_t from = 0)
{
    for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i] == what)
            return i;
    return kNone;
}

inline std::size_t countOf(const std::vector<std::string>& calls, const std::string& what)
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), what));
}

// Whether a wait was entered strictly between positions a and b.
inline bool waitBetween(const std::vector<std::string>& calls, std::size_t a, std::size_t b)
{
    for (std::size_t i = a + 1; i < b && i < calls.size(); ++i)
        if (calls[i] == kWait)
            return true;
    return false;
}

inline bool startsWith(const std::string& text, const std::string& head)
{
    return text.compare(0, head.size(), head) == 0;
}

inline bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Positions of every call equal to what.
inline std::vector<std::size_t> positionsOf(const std::vector<std::string>& calls, const std::string& what)
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == what)
            out.push_back(i);
    return out;
}

}  // namespace e2e

namespace e2e {

// How the call log renders a value set on a line, and the pulse's sleep.
inline std::string setValueCall(unsigned line, int value)
{
    return "set_value " + std::to_string(line) + " " + std::to_string(value);
}

inline const std::string kPulseSleep = "sleep 2000000";
inline const std::vector<std::string> kOrderlyClose = {"bus_close", "chip_close"};

}  // namespace e2e
