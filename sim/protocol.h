// Messages between the preload library (inside the daemon) and the board (the test or demo process).
// One SOCK_SEQPACKET packet per message; every request gets exactly one reply of the same op,
// except Interrupt, which the board sends on its own to end a wait that is in progress.
#pragma once

#include <cstdint>

namespace sim {

// The device nodes of the simulated board, as the daemon's namespace has them.
constexpr const char* kChipNode = "/dev/gpiochip0";
constexpr const char* kBusNode = "/dev/i2c-1";

// What a descriptor known to the board stands for.
enum Kind : std::int32_t {
    kNoKind = 0,
    kChipFd,         // the GPIO chip's character device
    kLineHandleFd,   // lines requested for values
    kLineEventFd,    // a line requested for events
    kBusFd,          // the I2C adapter's character device
    kLineRequestFd,  // lines requested through the v2 interface, for values and events
};

enum Op : std::uint32_t {
    kHello = 1,  // a: process id as the daemon sees it, text: run tag
    kAttach,     // a: kind (chip or bus); reply a: descriptor id
    kIoctl,      // a: descriptor id, b: request, c: argument value, data: argument struct;
                 // reply data: the struct as the kernel leaves it, a: id of a new descriptor (passed along)
    kRead,       // a: descriptor id, b: bytes asked for, c: event records already read (event descriptors)
    kWrite,      // a: descriptor id, b: bytes given, data: the bytes
    kClose,      // a: descriptor id
    kSleep,      // a: microseconds asked for; reply a: microseconds to really sleep
    kPollEnter,  // a: entries, b: timeout in ms; reply a: timeout to really use
    kPollExit,   // a: result, b: returned events of entries 0..2, 16 bits each
    kInterrupt,  // board to daemon only: the wait in progress fails with err
};

constexpr int kMaxData = 8192;  // the I2C device's largest transfer
constexpr int kMaxText = 64;

struct Request {
    std::uint32_t op;
    std::int32_t pad;
    std::int64_t a, b, c;
    std::uint32_t len;
    char text[kMaxText];
    unsigned char data[kMaxData];
};

struct Reply {
    std::uint32_t op;
    std::int32_t err;  // errno to set when result < 0
    std::int64_t result;
    std::int64_t a;
    std::uint32_t len;
    unsigned char data[kMaxData];
};

}  // namespace sim
