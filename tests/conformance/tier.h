// A board the conformance scenarios run the unchanged daemon on. Two tiers implement it:
// the simulated board, and a small virtual machine whose kernel simulates the GPIO chip and
// whose /dev/i2c-1 is a user-space character device. A scenario sees only this interface,
// so both tiers run the same scenarios with the same expected results.
#pragma once

#include <linux/gpio.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace conformance {

// A line as the GPIO chip reports it to any program.
struct LineInfo {
    bool used = false;
    bool output = false;
    bool pullUp = false;
    bool pullDown = false;
    bool edgeRising = false;
    bool edgeFalling = false;
    std::string consumer;
};

// What the chip's v2 line info says, as both tiers read it.
inline LineInfo lineInfoOf(const gpio_v2_line_info& li) {
    LineInfo info;
    info.used = li.flags & GPIO_V2_LINE_FLAG_USED;
    info.output = li.flags & GPIO_V2_LINE_FLAG_OUTPUT;
    info.pullUp = li.flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    info.pullDown = li.flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    info.edgeRising = li.flags & GPIO_V2_LINE_FLAG_EDGE_RISING;
    info.edgeFalling = li.flags & GPIO_V2_LINE_FLAG_EDGE_FALLING;
    info.consumer = li.consumer;
    return info;
}

// One bus transaction as the MSP saw it.
struct BusTransfer {
    char dir;                          // 'R': MSP to board, 'W': board to MSP
    std::size_t asked;                 // bytes the daemon asked to move
    long result;                       // what its read or write call returned
    std::vector<unsigned char> bytes;  // bytes that moved
};

class Tier {
public:
    virtual ~Tier() = default;

    // What the daemon sees as /var/www/html/ramdisk and /var/www/html/CalFiles.
    virtual std::string ramdisk() = 0;
    virtual std::string calDir() = 0;

    // Another program holds the line before the daemon starts.
    virtual void holdLine(unsigned line) = 0;

    // ---- the daemon ----
    virtual void start() = 0;
    // Start-up is through: the daemon has addressed the MSP on the bus.
    virtual bool ready() = 0;
    // The daemon is blocked in its wait with no edge left to serve.
    virtual bool idle() = 0;
    virtual bool running() = 0;
    virtual void signal(int sig) = 0;
    // The daemon's exit status (128 + signal when a signal ended it), -1 on timeout.
    virtual int waitExit(int timeoutMs) = 0;
    virtual std::string out() = 0;
    virtual std::string err() = 0;

    // ---- GPIO, as the MSP drives and sees it ----
    virtual LineInfo lineInfo(unsigned line) = 0;
    virtual void raise(unsigned line) = 0;  // LOW to HIGH: a rising edge
    virtual void lower(unsigned line) = 0;  // HIGH to LOW
    virtual int level(unsigned line) = 0;
    // Completed HIGH periods of the pulse line, in microseconds.
    virtual std::vector<long> pulsesUs() = 0;
    // The level the daemon last set on a line; -1 where the tier cannot tell, as where a
    // released line returns to its pull.
    virtual int lastSetLevel(unsigned line) = 0;

    // ---- the MSP on the bus ----
    // Answers for the next transactions, in order. With no queued read answer the MSP does
    // not acknowledge (-1, EREMOTEIO); with no queued write answer it takes every byte.
    virtual void queueRead(std::vector<unsigned char> bytes) = 0;  // fewer than asked: a short read
    virtual void queueReadError(int err = EREMOTEIO) = 0;
    virtual void queueWrite(long result, int err = EREMOTEIO) = 0;
    // The bus device's server goes away while the daemon holds it open.
    virtual void busGone() = 0;
    virtual std::vector<BusTransfer> transfers() = 0;
};

// Each tier's test program defines this.
std::unique_ptr<Tier> makeTier();

}  // namespace conformance
