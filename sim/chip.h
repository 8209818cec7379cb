// The GPIO chip as the kernel's character device presents it (uAPI v1): lines with levels,
// the checks a line request must pass, line info, values and edge events, and the text of
// each request as the call log shows it. No descriptors or sockets here: the caller names
// each line request by an id of its own and delivers the events.
#pragma once

#include <linux/gpio.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

constexpr unsigned kChipLines = 64;
constexpr std::size_t kEventQueueDepth = 16;  // events one line-event descriptor holds
constexpr const char* kChipName = "gpiochip0";
constexpr const char* kChipLabel = "vadok-sim";

// A line request as the kernel received it: a line handle (lines for values) or a line event.
struct ReceivedRequest {
    bool events = false;
    std::vector<unsigned> offsets;
    std::uint32_t flags = 0;       // GPIOHANDLE_REQUEST_*
    std::uint32_t eventFlags = 0;  // GPIOEVENT_REQUEST_*, events only
    std::vector<int> defaults;     // default values, line handles only
    std::string consumer;
};

ReceivedRequest received(const gpiohandle_request& req);
ReceivedRequest received(const gpioevent_request& req);
// Its call-log line, e.g. "line_event 4 handleflags=input|bias_pull_down eventflags=rising_edge consumer=x".
std::string render(const ReceivedRequest& req);

// One event of a line-event descriptor, for the descriptor with that id.
struct LineEvent {
    int request;
    gpioevent_data data;
};

class Chip {
public:
    enum class Kind { Handle, Event };

    struct Request {
        Kind kind;
        std::vector<unsigned> offsets;
        std::uint32_t flags = 0;       // GPIOHANDLE_REQUEST_*
        std::uint32_t eventFlags = 0;  // GPIOEVENT_REQUEST_*
        std::string consumer;
        bool gone = false;  // its lines went away: hang-up, ENODEV
    };

    // Each returns 0 or a negative errno, as the kernel's ioctl does. id names the request made.
    int chipInfo(gpiochip_info& info) const;
    int lineInfo(gpioline_info& info) const;
    int requestHandle(gpiohandle_request& req, int id);
    int requestEvent(gpioevent_request& req, int id);
    int getValues(int id, gpiohandle_data& data) const;
    int setValues(int id, const gpiohandle_data& data);
    int setConfig(int id, const gpiohandle_config& config);
    // The descriptor of request id was closed: its lines are free again.
    void release(int id);

    // The physical level of a line; events for the requests that watch it come back.
    std::vector<LineEvent> setLevel(unsigned line, int level);
    int level(unsigned line) const { return lines_[line].level; }
    bool eventRequested(unsigned line) const;
    int requestOf(unsigned line) const { return lines_[line].request; }
    const Request* request(int id) const;

    // The request of a line, or the whole chip, goes away; its descriptors hang up.
    void hangUp(unsigned line);
    void unplug();
    bool present() const { return present_; }

private:
    struct Line {
        int level = 0;
        bool output = false;
        std::uint32_t flags = 0;  // handle flags of its request
        std::string consumer;
        int request = -1;
    };

    int claim(const std::vector<unsigned>& offsets) const;
    void apply(Line& line, std::uint32_t flags);

    Line lines_[kChipLines];
    std::map<int, Request> requests_;
    bool present_ = true;
};

// Flags and offsets as the call log shows them.
std::string handleFlagsText(std::uint32_t flags);
std::string eventFlagsText(std::uint32_t flags);
std::string renderOffsets(const std::vector<unsigned>& offsets);

}  // namespace sim
