// Messages between the preload library (inside the daemon) and the board (the test or demo process).
// One SOCK_SEQPACKET packet per message; every request gets exactly one reply of the same op.
// Each operation has its own fields, named for what they hold.
#pragma once

#include <cstdint>

namespace sim {

// The device nodes of the simulated board, as the daemon's namespace has them.
constexpr const char* kChipNode = "/dev/gpiochip0";
constexpr const char* kBusNode = "/dev/i2c-1";

// What a descriptor known to the board stands for.
enum Kind : std::int32_t {
    kNoKind = 0,
    kChipFd,        // the GPIO chip's character device
    kLineHandleFd,  // lines requested for values
    kLineEventFd,   // a line requested for events
    kBusFd,         // the I2C adapter's character device
};

enum Op : std::uint32_t {
    kHello = 1,  // the daemon's first message: who it is
    kAttach,     // a descriptor of the chip or the bus becomes known to the board
    kIoctl,      // data: the argument struct; reply data: the struct as the kernel leaves it
    kRead,       // reply data: the bytes read (bus)
    kWrite,      // data: the bytes given
    kClose,
    kSleep,
    kPollEnter,  // a wait begins
    kPollExit,   // a wait has returned
};

constexpr int kMaxData = 8192;  // the I2C device's largest transfer
constexpr int kMaxText = 64;

struct HelloArgs {
    std::int64_t pid;  // process id as the daemon sees it; text: the run tag
};
struct AttachArgs {
    std::int64_t kind;  // kChipFd or kBusFd
};
struct IoctlArgs {
    std::int64_t descriptor;
    std::int64_t request;   // the ioctl's request code
    std::int64_t argument;  // the argument's value (the I2C address of I2C_SLAVE)
};
struct ReadArgs {
    std::int64_t descriptor;
    std::int64_t asked;    // bytes asked for
    std::int64_t records;  // event descriptors: records the preload has already taken
};
struct WriteArgs {
    std::int64_t descriptor;
    std::int64_t given;  // bytes given (data holds at most kMaxData of them)
};
struct CloseArgs {
    std::int64_t descriptor;
};
struct SleepArgs {
    std::int64_t us;  // microseconds asked for
};
struct PollEnterArgs {
    std::int64_t entries;
    std::int64_t timeoutMs;  // as the daemon asked
};
struct PollExitArgs {
    std::int64_t result;
    std::int64_t revents;  // returned events of entries 0..2, 16 bits each
};

struct Request {
    std::uint32_t op;
    std::int32_t pad;
    union {
        HelloArgs hello;
        AttachArgs attach;
        IoctlArgs ioctl;
        ReadArgs read;
        WriteArgs write;
        CloseArgs close;
        SleepArgs sleep;
        PollEnterArgs pollEnter;
        PollExitArgs pollExit;
    };
    std::uint32_t len;
    char text[kMaxText];
    unsigned char data[kMaxData];
};

struct Reply {
    std::uint32_t op;
    std::int32_t err;  // errno to set when result < 0
    std::int64_t result;
    union {
        std::int64_t descriptor;  // kAttach, and kIoctl that made a line request: the new descriptor's id
        std::int64_t sleepUs;     // kSleep: microseconds to really sleep
        std::int64_t waitMs;      // kPollEnter: the timeout to really use
    };
    std::uint32_t len;
    unsigned char data[kMaxData];
};

}  // namespace sim
