// The simulator tier of the conformance scenarios: the unchanged daemon on the simulated board.
#include "tier.h"

#include "board.h"

#include <linux/gpio.h>
#include <signal.h>

#include <cstdlib>

namespace {

// Runs the conformance scenarios against a simulated board that lives inside the tier object. Most
// calls go straight to that board. The rest get their answer by reading its call log as text, so
// the strings below must match, character for character, how the board writes its calls. Scenarios
// prepare held lines and queued bus answers, start the daemon, then poll or wait for its state.
constexpr char kHolderConsumer[] = "other-program";
constexpr char kAddressed[] = "i2c_slave 0x71";
constexpr char kPulseHigh[] = "set_values 17 1";
constexpr char kPulseLow[] = "set_values 17 0";

class SimTier : public conformance::Tier {
public:
    SimTier() { board.realSleeps(true); }

    std::string ramdisk() override { return board.ramdisk(); }
    std::string calDir() override { return board.calDir(); }

    void holdLine(unsigned line) override { board.holdLine(line, kHolderConsumer); }

    void start() override { board.start(); }

    bool ready() override {
        for (const auto& c : board.calls())
            if (c == kAddressed)
                return true;
        return false;
    }

    // The zero timeout makes this a poll, not a wait. The running check comes first, so a daemon
    // that has ended is not reported as idle.
    bool idle() override { return board.running() && board.settle(0, 0); }
    bool running() override { return board.running(); }

    void signal(int sig) override {
        pid_t pid = board.daemonHostPid();
        // A pid of 0 would make kill signal the test's own process group, and -1 every process it
        // may signal.
        if (pid > 0)
            kill(pid, sig);
    }

    int waitExit(int timeoutMs) override { return board.waitExit(0, timeoutMs); }
    std::string out() override { return board.out(); }
    std::string err() override { return board.err(); }

    // Through the v2 interface, as the kernel tier reads it.
    conformance::LineInfo lineInfo(unsigned line) override { return conformance::lineInfoOf(board.lineInfoV2(line)); }

    void raise(unsigned line) override { board.setLevel(line, 1); }
    void lower(unsigned line) override { board.setLevel(line, 0); }
    int level(unsigned line) override { return board.level(line); }

    // From the call log: the sleeps between line 17 going HIGH and LOW again.
    std::vector<long> pulsesUs() override {
        // The log "set_values 17 1", "sleep 2000000", "set_values 17 0" gives {2000000}. A HIGH
        // with no LOW after it adds nothing, and a LOW with no HIGH before it is ignored.
        std::vector<long> out;
        bool high = false;
        long slept = 0;
        for (const auto& c : board.calls()) {
            if (c == kPulseHigh) {
                high = true;
                // A repeated HIGH starts the sum again.
                slept = 0;
            } else if (high && c.rfind("sleep ", 0) == 0) {
                // Skips the six characters of "sleep ".
                slept += std::atol(c.c_str() + 6);
            } else if (high && c == kPulseLow) {
                out.push_back(slept);
                high = false;
            }
        }
        return out;
    }

    int lastSetLevel(unsigned line) override {
        // Request defaults are read first, then logged sets, so a logged set wins; -1 remains when
        // neither names the line.
        int last = -1;
        for (const auto& r : board.requests())
            for (std::size_t i = 0; i < r.offsets.size() && i < r.defaults.size(); ++i)
                if (r.offsets[i] == line)
                    last = r.defaults[i];
        const std::string prefix = "set_values " + std::to_string(line) + " ";
        for (const auto& c : board.calls())
            if (c.rfind(prefix, 0) == 0)
                last = std::atoi(c.c_str() + prefix.size());
        return last;
    }

    void queueRead(std::vector<unsigned char> bytes) override { board.queueRead(std::move(bytes)); }
    void queueReadError(int err) override { board.queueReadError(err); }
    void queueWrite(long result, int err) override { board.queueWrite(result, err); }

    // The server of a user-space bus device gone: every later transaction fails as the
    // kernel fails it then.
    void busGone() override {
        board.fail("bus_read", -1, ENOTCONN);
        board.fail("bus_write", -1, ENOTCONN);
    }

    std::vector<conformance::BusTransfer> transfers() override {
        std::vector<conformance::BusTransfer> out;
        for (const auto& t : board.transfers())
            out.push_back({t.dir, t.asked, t.result, t.bytes});
        return out;
    }

private:
    sim::Board board;
};

}  // namespace

std::unique_ptr<conformance::Tier> conformance::makeTier() {
    return std::make_unique<SimTier>();
}
