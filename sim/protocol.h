// Messages between the preload library (inside the daemon) and the board (the test or demo process).
// One SOCK_SEQPACKET packet per message; every request gets exactly one reply of the same op,
// except Interrupt, which the board sends on its own to end a wait that is in progress.
#pragma once

#include <cstdint>

namespace sim {

enum Op : std::uint32_t {
    kHello = 1,        // a: process id as the daemon sees it
    kChipOpen,         // text: path
    kChipClose,
    kGetLine,          // line
    kRequestOutput,    // line, text: consumer, a: default value
    kRequestEvents,    // line, text: consumer, a: request type, b: flags, c: default value; reply carries the event fd
    kGetValue,         // line
    kSetValue,         // line, a: value
    kEventGetFd,       // line, a: descriptor handed out
    kEventRead,        // line, a: result of reading the event record
    kBusOpen,          // text: path, a: flags
    kBusIoctl,         // a: request, b: argument
    kBusRead,          // a: bytes asked for
    kBusWrite,         // a: bytes given, data: the bytes
    kBusClose,
    kSleep,            // a: microseconds asked for; reply a: microseconds to really sleep
    kPollEnter,        // a: entries, b: timeout in ms; reply a: timeout to really use
    kPollExit,         // a: result, b: returned events of entries 0..2, 16 bits each
    kInterrupt,        // board to daemon only: the wait in progress fails with err
};

constexpr int kMaxData = 1024;
constexpr int kMaxText = 64;

struct Request {
    std::uint32_t op;
    std::int32_t line;
    std::int64_t a, b, c;
    std::uint32_t len;
    char text[kMaxText];
    unsigned char data[kMaxData];
};

struct Reply {
    std::uint32_t op;
    std::int32_t err;      // errno to set when result < 0
    std::int64_t result;
    std::int64_t a;
    std::uint32_t len;
    unsigned char data[kMaxData];
};

// One rising-edge record as it travels through a line's event pipe.
struct EdgeRecord {
    std::int64_t sec;
    std::int64_t nsec;
    std::int32_t type;
    std::int32_t pad;
};

}  // namespace sim
