// Packets between the user-space I2C device server and the MSP model of the kernel tier,
// over one SOCK_SEQPACKET socket: one request per operation on the device, one reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace relay {

enum Op : std::uint32_t { kOpen = 1, kRead, kWrite, kIoctl, kRelease };

constexpr std::uint32_t kMaxBytes = 4096;

struct Request {
    std::uint32_t op;
    std::uint32_t size;   // bytes asked to read, or carried in data for a write
    std::uint32_t cmd;    // ioctl request
    std::uint64_t arg;    // ioctl argument as a value
    std::int64_t seenNs;  // CLOCK_MONOTONIC when the server was handed the operation
    unsigned char data[kMaxBytes];
};

struct Reply {
    std::int32_t result;  // bytes moved or 0; -1 with err on failure
    std::int32_t err;
    std::uint32_t size;  // bytes in data for a read
    unsigned char data[kMaxBytes];
};

}  // namespace relay
