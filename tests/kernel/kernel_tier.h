// The kernel tier of the conformance scenarios: a gpio-sim chip, a user-space /dev/i2c-1
// with the MSP behind it, and the unchanged daemon as a plain child process.
#pragma once

#include "bus.h"
#include "tier.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay {
struct Request;
struct Reply;
}  // namespace relay

namespace kernel {

// One gpio-sim device with one bank, made live through configfs for the object's lifetime.
class GpioSim {
public:
    explicit GpioSim(const std::string& name);
    ~GpioSim();
    GpioSim(const GpioSim&) = delete;
    GpioSim& operator=(const GpioSim&) = delete;

    void pull(unsigned line, bool up);  // what an outside driver puts on an input
    int value(unsigned line) const;     // the line's level, -1 if unreadable

private:
    std::string lineDir(unsigned line) const;

    std::string config_;
    std::string sysfs_;
};

// The server of /dev/i2c-1 and the MSP model that answers each of its operations.
class BusServer {
public:
    BusServer();
    ~BusServer();
    BusServer(const BusServer&) = delete;
    BusServer& operator=(const BusServer&) = delete;

    void queueRead(std::vector<unsigned char> bytes);
    void queueReadError(int err);
    void queueWrite(long result, int err);
    void gone();       // the server is killed; its device goes with it
    bool addressed();  // the open descriptor is addressed to the MSP
    std::vector<conformance::BusTransfer> transfers();
    // Called with each transfer as it is answered and the time its server was handed it.
    using TransferHook = std::function<void(const conformance::BusTransfer&, std::int64_t seenNs)>;
    void onTransfer(TransferHook hook);

private:
    void serve();
    void answer(const relay::Request& req, relay::Reply& rep);

    int modelFd_ = -1;
    pid_t pid_ = -1;
    std::thread thread_;
    std::mutex m_;
    sim::Bus bus_;
    sim::BusClient client_;  // the open descriptor's address
    std::vector<conformance::BusTransfer> log_;
    TransferHook hook_;
};

// The process sleeps in its wait (poll or ppoll).
bool sleepsInWait(pid_t pid);

// Starts program with standard input from /dev/null, standard output and error into the two
// files and no signal blocked, as a service manager would leave it. prepare, when given, runs
// in the child before the program; when it returns false the child ends with status 126.
pid_t startProgram(const std::string& program, const std::string& out, const std::string& err,
                   const std::function<bool()>& prepare = nullptr);

class KernelTier : public conformance::Tier {
public:
    KernelTier();
    ~KernelTier() override;

    pid_t daemonPid() const { return pid_; }

    std::string ramdisk() override;
    std::string calDir() override;
    void holdLine(unsigned line) override;
    void start() override;
    bool ready() override;
    bool idle() override;
    bool running() override;
    void signal(int sig) override;
    int waitExit(int timeoutMs) override;
    std::string out() override;
    std::string err() override;
    conformance::LineInfo lineInfo(unsigned line) override;
    void raise(unsigned line) override;
    void lower(unsigned line) override;
    int level(unsigned line) override;
    std::vector<long> pulsesUs() override;
    int lastSetLevel(unsigned) override { return -1; }  // released lines return to their pull
    void queueRead(std::vector<unsigned char> bytes) override;
    void queueReadError(int err) override;
    void queueWrite(long result, int err) override;
    void busGone() override;
    std::vector<conformance::BusTransfer> transfers() override;

private:
    void reap();
    void watchPulseLine();

    GpioSim chip_;
    std::unique_ptr<BusServer> bus_;
    std::string dir_, out_, err_;
    std::vector<int> held_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
    std::thread watcher_;
    std::atomic<bool> quit_{false};
    std::mutex m_;
    std::vector<long> pulses_;
};

}  // namespace kernel
