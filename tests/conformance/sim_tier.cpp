// The simulator tier of the conformance scenarios: the unchanged daemon on the simulated board.
#include "tier.h"

#include "board.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>

namespace {

constexpr unsigned kPulseLine = 17;
constexpr int kRequestFlagPullDown = 16;
constexpr int kRequestFlagPullUp = 32;

class SimTier : public conformance::Tier {
public:
    SimTier() { board.realSleeps(true); }

    std::string ramdisk() override { return board.ramdisk(); }
    std::string calDir() override { return board.calDir(); }

    void holdLine(unsigned line) override
    {
        board.fail(line == kPulseLine ? "request_output" : "request", static_cast<int>(line), EBUSY);
    }

    void start() override { board.start(); }

    bool ready() override
    {
        for (const auto& c : board.calls())
            if (c == "bus_ioctl 0x703 0x71")
                return true;
        return false;
    }

    bool idle() override { return board.running() && board.settle(0, 0); }
    bool running() override { return board.running(); }

    void signal(int sig) override
    {
        pid_t pid = board.daemonHostPid();
        if (pid > 0)
            kill(pid, sig);
    }

    int waitExit(int timeoutMs) override { return board.waitExit(0, timeoutMs); }
    std::string out() override { return board.out(); }
    std::string err() override { return board.err(); }

    // What the chip would report, from the requests the daemon made.
    conformance::LineInfo lineInfo(unsigned line) override
    {
        conformance::LineInfo info;
        const std::string l = std::to_string(line);
        for (const auto& c : board.calls()) {
            std::istringstream in(c);
            std::string call, offset, consumer;
            in >> call >> offset >> consumer;
            if (call == "chip_close") {
                info = {};
            } else if (offset == l && call == "request_output") {
                info = {};
                info.used = true;
                info.output = true;
                info.consumer = consumer;
            } else if (offset == l && call == "request") {
                std::string type, flags;
                in >> type >> flags;
                int f = std::atoi(flags.c_str() + 6);
                info = {};
                info.used = true;
                info.pullDown = f & kRequestFlagPullDown;
                info.pullUp = f & kRequestFlagPullUp;
                info.consumer = consumer;
            }
        }
        return info;
    }

    void raise(unsigned line) override { board.setLevel(line, 1); }
    void lower(unsigned line) override { board.setLevel(line, 0); }
    int level(unsigned line) override { return board.level(line); }

    std::vector<long> pulsesUs() override
    {
        std::vector<long> out;
        bool high = false;
        long slept = 0;
        for (const auto& c : board.calls()) {
            if (c == "set_value 17 1") {
                high = true;
                slept = 0;
            } else if (high && c.rfind("sleep ", 0) == 0) {
                slept += std::atol(c.c_str() + 6);
            } else if (high && c == "set_value 17 0") {
                out.push_back(slept);
                high = false;
            }
        }
        return out;
    }

    int lastSetLevel(unsigned line) override
    {
        int last = -1;
        const std::string l = std::to_string(line);
        for (const auto& c : board.calls()) {
            std::istringstream in(c);
            std::string call, offset, a, b;
            in >> call >> offset >> a >> b;
            if (offset != l)
                continue;
            if (call == "set_value")
                last = std::atoi(a.c_str());
            else if (call == "request_output")
                last = std::atoi(b.c_str());
        }
        return last;
    }

    void queueRead(std::vector<unsigned char> bytes) override { board.queueRead(std::move(bytes)); }
    void queueReadError(int err) override { board.queueReadError(err); }
    void queueWrite(long result, int err) override { board.queueWrite(result, err); }

    // The device's server gone: every later transfer fails as the kernel fails it.
    void busGone() override
    {
        for (int i = 0; i < 64; ++i) {
            board.queueReadError(ENOTCONN);
            board.queueWrite(-1, ENOTCONN);
        }
    }

    std::vector<conformance::BusTransfer> transfers() override
    {
        std::vector<conformance::BusTransfer> out;
        for (const auto& t : board.transfers())
            out.push_back({t.dir, t.asked, t.result, t.bytes});
        return out;
    }

private:
    sim::Board board;
};

}  // namespace

std::unique_ptr<conformance::Tier> conformance::makeTier()
{
    return std::make_unique<SimTier>();
}
