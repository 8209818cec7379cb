// The GPIO chip as the kernel's character device presents it, at both versions of its
// interface (v1: line handles and line events; v2: line requests): lines with levels, the
// checks a line request must pass, line info, values and edge events, and the text of each
// request as the call log shows it. No descriptors or sockets here: the caller names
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
constexpr std::size_t kEventQueueDepth = 16;  // events one v1 line-event descriptor holds, or a v2 request per line
constexpr const char* kChipName = "gpiochip0";
constexpr const char* kChipLabel = "vadok-sim";

// A line request as the kernel received it: a line handle (lines for values) or a line event.
// A v2 request that a v1 request could express is received as that request, so the call log
// shows the same words for both; one that cannot keeps its v2 flags (v2Flags, set).
struct ReceivedRequest {
    bool events = false;
    std::vector<unsigned> offsets;
    std::uint32_t flags = 0;       // GPIOHANDLE_REQUEST_*
    std::uint32_t eventFlags = 0;  // GPIOEVENT_REQUEST_*, events only
    std::vector<int> defaults;     // default values, line handles only
    std::string consumer;
    bool v2 = false;      // it came as GPIO_V2_GET_LINE_IOCTL
    bool v2Only = false;  // no v1 request says the same: v2Flags holds its first line's flags
    std::uint64_t v2Flags = 0;
};

ReceivedRequest received(const gpiohandle_request& req);
ReceivedRequest received(const gpioevent_request& req);
ReceivedRequest received(const gpio_v2_line_request& req);
// Its call-log line, e.g. "line_event 4 handleflags=input|bias_pull_down eventflags=rising_edge consumer=x".
std::string render(const ReceivedRequest& req);

// One event for the line descriptor with that id: a v1 record (struct gpioevent_data) or a
// v2 one (struct gpio_v2_line_event), and the rule of that descriptor's queue.
struct LineEvent {
    int request = -1;
    gpioevent_data data{};
    gpio_v2_line_event v2data{};
    bool v2 = false;
    std::size_t queueDepth = kEventQueueDepth;

    const void* record() const { return v2 ? static_cast<const void*>(&v2data) : &data; }
    std::size_t size() const { return v2 ? sizeof v2data : sizeof data; }
    // A full v1 queue drops the newest event, a full v2 queue the oldest.
    bool dropsOldest() const { return v2; }
};

class Chip {
public:
    enum class Kind { Handle, Event, Line };  // Line: a v2 line request

    struct Request {
        Kind kind = Kind::Handle;
        std::vector<unsigned> offsets;
        std::uint32_t flags = 0;       // GPIOHANDLE_REQUEST_*
        std::uint32_t eventFlags = 0;  // GPIOEVENT_REQUEST_*
        std::string consumer;
        bool gone = false;  // its lines went away: hang-up, ENODEV
        // v2 requests: the size of the event queue and the sequence numbers given so far.
        std::size_t eventBufferSize = kEventQueueDepth;
        std::uint32_t seqno = 0;
        std::vector<std::uint32_t> lineSeqnos;
        bool withEdges = false;  // some line reports edges
    };

    // Each returns 0 or a negative errno, as the kernel's ioctl does. id names the request made.
    int chipInfo(gpiochip_info& info) const;
    int lineInfo(gpioline_info& info) const;
    int requestHandle(gpiohandle_request& req, int id);
    int requestEvent(gpioevent_request& req, int id);
    int getValues(int id, gpiohandle_data& data) const;
    int setValues(int id, const gpiohandle_data& data);
    int setConfig(int id, const gpiohandle_config& config);
    // v2: line info, a line request, and values as bit masks over the request's lines.
    int lineInfo(gpio_v2_line_info& info) const;
    int requestLines(gpio_v2_line_request& req, int id);
    int getValues(int id, gpio_v2_line_values& values) const;
    int setValues(int id, const gpio_v2_line_values& values);
    // The size of one event record on request id's descriptor.
    std::size_t recordSize(int id) const;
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
        std::uint32_t edges = 0;  // GPIOEVENT_REQUEST_* of its v2 request
        bool realtime = false;    // time stamps from CLOCK_REALTIME (v2)
        std::string consumer;
        int request = -1;
    };

    static Request newRequest(Kind kind, std::vector<unsigned> offsets, std::string consumer);
    int claim(const std::vector<unsigned>& offsets) const;
    void apply(Line& line, std::uint32_t flags);
    LineEvent v2Event(Request& r, unsigned line, bool rising) const;

    Line lines_[kChipLines];
    std::map<int, Request> requests_;
    bool present_ = true;
};

// Flags and offsets as the call log shows them.
std::string handleFlagsText(std::uint32_t flags);
std::string eventFlagsText(std::uint32_t flags);
std::string renderOffsets(const std::vector<unsigned>& offsets);
std::string v2FlagsText(std::uint64_t flags);

// The kernel keeps at most size - 1 bytes of a consumer label.
std::string consumerLabel(const char* text, std::size_t size);
std::uint64_t clockNs(bool realtime);

}  // namespace sim
