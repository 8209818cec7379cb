// The heartbeat on a real kernel: the unchanged daemon and the minimal reference program
// (bench/reference.c) in turns, each on the kernel's gpio-sim chip and the user-space
// /dev/i2c-1 of the kernel tier, in one boot of the test machine. Three phases:
//   idle        nothing else runs;
//   load        CPU-bound processes on every processor, at the programs' own priority;
//   load+unit   the same load, the programs started with the scheduling of the service unit.
// For each program and phase: the time from the edge (the clock read just before the pull
// write that raises line 4) to the first bus request and to the settings write, as the bus
// device's server is handed them, median and p99 over every heartbeat; the CPU per heartbeat
// (the process's CPU clock around each round), median of rounds; and the ratios to the
// reference. This program, its bus model and the bus device's server run at a real-time
// priority above anything measured, as the MSP and the bus hardware would.
//   vadok_kernel_bench [--quick] [--rounds N] [--heartbeats N] [--load N] [--unit FILE] [--daemon PATH]
// --load N: N CPU-bound processes per processor in the load phases (default 4). One alone
// hardly delays the programs: the scheduler lets a task that wakes from a sleep preempt it.
#include "eventually.h"
#include "files.h"
#include "kernel_tier.h"
#include "percentile.h"
#include "text.h"
#include "wiring.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VADOK_BENCH_REFERENCE
#error "VADOK_BENCH_REFERENCE must name the reference program"
#endif
#ifndef VADOK_UNIT_FILE
#error "VADOK_UNIT_FILE must name the service unit"
#endif

namespace {

using helpers::count;
using helpers::slurp;

using board::kHeartbeatLine;
constexpr int kBoundMs = 30000;
constexpr int kWarmUp = 3;           // heartbeats after each start, not recorded
constexpr int kDriverPriority = 90;  // SCHED_FIFO, above any the unit may give
constexpr char kRamdisk[] = "/var/www/html/ramdisk";
constexpr char kSettings[] = "12,0,255,7,100,42,3,99,250,1,64,128,10,200,5,77,31,0,9,180\n";
constexpr char kSent[] = "Sent 20 bytes to the MSP\n";

struct Settings {
    int rounds = 10;       // per phase; each program once per round, in alternating order
    int heartbeats = 200;  // recorded per program and round
    int load = 4;          // CPU-bound processes per processor in the load phases, as busy web workers
    std::string unit = VADOK_UNIT_FILE;
    std::string daemon = VADOK_BINARY;  // --daemon: a daemon of another build
};

// Scheduling as a service unit states it.
struct Scheduling {
    std::string text = "none";
    int policy = SCHED_OTHER;
    int priority = 0;
    int nice = 0;
};

std::string trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    const std::size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Nice=, CPUSchedulingPolicy= and CPUSchedulingPriority= of the unit's [Service] section.
Scheduling unitScheduling(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read the unit " + path);
    Scheduling s;
    std::string section, text;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (section != "[Service]" || eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "Nice") {
            s.nice = std::atoi(value.c_str());
        } else if (key == "CPUSchedulingPriority") {
            s.priority = std::atoi(value.c_str());
        } else if (key == "CPUSchedulingPolicy") {
            const struct {
                const char* name;
                int policy;
            } policies[] = {{"other", SCHED_OTHER},
                            {"batch", SCHED_BATCH},
                            {"idle", SCHED_IDLE},
                            {"fifo", SCHED_FIFO},
                            {"rr", SCHED_RR}};
            bool known = false;
            for (const auto& p : policies) {
                if (value == p.name) {
                    s.policy = p.policy;
                    known = true;
                }
            }
            if (!known)
                throw std::runtime_error(
                    std::string("unknown CPUSchedulingPolicy=").append(value).append(" in ").append(path));
        } else {
            continue;
        }
        text += (text.empty() ? "" : " ") + line;
    }
    if (!text.empty())
        s.text = text;
    return s;
}

// Puts the calling process under s; returns false when the kernel refuses.
bool applyScheduling(const Scheduling& s) {
    sched_param p{};
    p.sched_priority = s.policy == SCHED_FIFO || s.policy == SCHED_RR ? s.priority : 0;
    if (sched_setscheduler(0, s.policy, &p) != 0)
        return false;
    return setpriority(PRIO_PROCESS, 0, s.nice) == 0;
}

std::int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t cpuNs(pid_t pid) {
    clockid_t clock;
    timespec ts;
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return -1;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The status frame of heartbeat k: values of one, two and three digits, changing every time.
std::vector<unsigned char> statusFrame(long k) {
    std::vector<unsigned char> frame(80);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>(k * 29 + i * 13 + (i * i) % 7);
    return frame;
}

// What one program gave in one phase.
struct Figures {
    std::vector<double> busUs, settingsUs, cpuUs;  // cpuUs: one per round
};

// The machine: the chip, the bus with its MSP, and the times the bus's server saw.
class Bench {
public:
    Bench() : chip_("vadok"), bus_(std::make_unique<kernel::BusServer>()) {
        bus_->onTransfer([this](const conformance::BusTransfer& t, std::int64_t seenNs) {
            std::lock_guard<std::mutex> lock(m_);
            if (t.dir == 'R' && firstBusNs_ == 0)
                firstBusNs_ = seenNs;
            if (t.dir == 'W' && t.asked == 20)
                settingsNs_ = seenNs;
            cv_.notify_all();
        });
        std::filesystem::create_directories(kRamdisk);
        std::ofstream(std::string(kRamdisk) + "/sets.csv") << kSettings;
    }

    // One round of one program: started, warmed up, n heartbeats recorded, killed.
    void round(const std::string& name, const std::string& program, const Scheduling& sched, int n, Figures& f) {
        const std::string out = "/tmp/vadok-bench-" + name + ".out", err = "/tmp/vadok-bench-" + name + ".err";
        const pid_t pid = kernel::startProgram(program, out, err, [&] { return applyScheduling(sched); });
        const auto failed = [&](const std::string& what) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return std::runtime_error(name + ": " + what + "\nits standard output ends:\n" + tail(slurp(out)) +
                                      "\nits standard error:\n" + tail(slurp(err)));
        };
        if (!helpers::eventually([&] { return bus_->addressed() && kernel::sleepsInWait(pid); }, kBoundMs,
                                 std::chrono::microseconds(2000)))
            throw failed("did not reach its wait");
        for (int i = 0; i < kWarmUp; ++i)
            if (!heartbeat(pid, nullptr, nullptr))
                throw failed("did not serve a heartbeat");
        const std::int64_t before = cpuNs(pid);
        for (int i = 0; i < n; ++i)
            if (!heartbeat(pid, &f.busUs, &f.settingsUs))
                throw failed("did not serve a heartbeat");
        const std::int64_t after = cpuNs(pid);
        if (before < 0 || after < 0)
            throw failed("has no CPU clock");
        f.cpuUs.push_back(static_cast<double>(after - before) / 1000.0 / n);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const std::string said = slurp(out);
        if (count(said, kSent) != static_cast<std::size_t>(n) + kWarmUp || !slurp(err).empty())
            throw failed("did not report every heartbeat as sent, or reported an error");
    }

private:
    static std::string tail(const std::string& s) { return s.size() > 1500 ? "..." + s.substr(s.size() - 1500) : s; }

    // One heartbeat: a fresh frame queued, the edge, the settings write, the program back in
    // its wait, the line lowered.
    bool heartbeat(pid_t pid, std::vector<double>* busUs, std::vector<double>* settingsUs) {
        bus_->queueRead(statusFrame(beats_++));
        {
            std::lock_guard<std::mutex> lock(m_);
            firstBusNs_ = settingsNs_ = 0;
        }
        const std::int64_t edgeNs = nowNs();
        chip_.pull(kHeartbeatLine, true);
        std::int64_t bus = 0, settings = 0;
        {
            std::unique_lock<std::mutex> lock(m_);
            if (!cv_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return settingsNs_ != 0; }))
                return false;
            bus = firstBusNs_;
            settings = settingsNs_;
        }
        const bool back =
            helpers::eventually([&] { return kernel::sleepsInWait(pid); }, kBoundMs, std::chrono::microseconds(200));
        chip_.pull(kHeartbeatLine, false);
        if (!back)
            return false;
        if (busUs)
            busUs->push_back(static_cast<double>(bus - edgeNs) / 1000.0);
        if (settingsUs)
            settingsUs->push_back(static_cast<double>(settings - edgeNs) / 1000.0);
        return true;
    }

    kernel::GpioSim chip_;
    std::unique_ptr<kernel::BusServer> bus_;
    std::mutex m_;
    std::condition_variable cv_;
    std::int64_t firstBusNs_ = 0, settingsNs_ = 0;
    long beats_ = 0;
};

// CPU-bound processes, perCpu on every processor, at the default priority, while the object lives.
class Load {
public:
    explicit Load(int perCpu) {
        const long n = perCpu * sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                applyScheduling(Scheduling{});
                for (volatile unsigned long x = 0;; x = x + 1) {
                }
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~Load() {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

private:
    std::vector<pid_t> pids_;
};

struct Phase {
    std::string name;
    bool load;
    Scheduling sched;
    Figures daemon, reference;
};

void printPhase(const Phase& p, int load) {
    const Figures& d = p.daemon;
    const Figures& r = p.reference;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(d.cpuUs.size(), r.cpuUs.size()); ++i)
        ratios.push_back(d.cpuUs[i] / std::max(r.cpuUs[i], 1e-9));
    const std::string what =
        p.load ? std::to_string(load) + " CPU-bound processes per processor" : "nothing else running";
    std::printf("\n%s: %s, scheduling of both programs: %s\n", p.name.c_str(), what.c_str(), p.sched.text.c_str());
    std::printf("%-44s %12s %12s %8s\n", "", "vadok", "reference", "ratio");
    const double dc = bench::percentile(d.cpuUs, 0.5), rc = bench::percentile(r.cpuUs, 0.5);
    std::printf("%-44s %12.1f %12.1f %8.3f\n", "CPU per heartbeat, median of rounds (us)", dc, rc,
                bench::percentile(ratios, 0.5));
    std::printf("%-44s %12s %12s %8.3f-%.3f\n", "  ratio of rounds, lowest-highest", "", "",
                bench::percentile(ratios, 0), bench::percentile(ratios, 1));
    for (const auto& row : bench::latencyRows(d, r, "request")) {
        const double a = bench::percentile(row.daemon, row.p), b = bench::percentile(row.reference, row.p);
        std::printf("%-44s %12.1f %12.1f %8.3f\n", row.what.c_str(), a, b, a / std::max(b, 1e-9));
    }
    std::printf("%-44s %12zu %12zu\n", "  heartbeats", d.busUs.size(), r.busUs.size());
}

std::string machine() {
    utsname u{};
    uname(&u);
    return std::string("Linux ") + u.release + " " + u.machine + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           " processors";
}

}  // namespace

int main(int argc, char** argv) {
    Settings cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            cfg.rounds = 2;
            cfg.heartbeats = 20;
        } else if (a == "--rounds" && i + 1 < argc) {
            cfg.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--heartbeats" && i + 1 < argc) {
            cfg.heartbeats = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--load" && i + 1 < argc) {
            cfg.load = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--daemon" && i + 1 < argc) {
            cfg.daemon = argv[++i];
        } else if (a == "--unit" && i + 1 < argc) {
            cfg.unit = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: vadok_kernel_bench [--quick] [--rounds N] [--heartbeats N] [--load N] [--unit FILE] "
                         "[--daemon PATH]\n");
            return 2;
        }
    }
    try {
        sched_param p{};
        p.sched_priority = kDriverPriority;
        if (sched_setscheduler(0, SCHED_FIFO, &p) != 0)
            throw std::runtime_error(std::string("cannot take a real-time priority: ") + std::strerror(errno));
        const Scheduling unit = unitScheduling(cfg.unit);
        std::vector<Phase> phases = {
            {"idle", false, Scheduling{}, {}, {}},
            {"load", true, Scheduling{}, {}, {}},
            {"load+unit", true, unit, {}, {}},
        };
        Bench bench;
        std::printf("%s; %d rounds of %d heartbeats per program and phase, taking turns; unit %s; daemon %s\n",
                    machine().c_str(), cfg.rounds, cfg.heartbeats, cfg.unit.c_str(), cfg.daemon.c_str());
        std::fflush(stdout);
        for (Phase& phase : phases) {
            Load load(phase.load ? cfg.load : 0);
            for (int r = 0; r < cfg.rounds; ++r) {
                const bool daemonFirst = r % 2 == 0;
                for (int k = 0; k < 2; ++k) {
                    if ((k == 0) == daemonFirst)
                        bench.round("vadok", cfg.daemon, phase.sched, cfg.heartbeats, phase.daemon);
                    else
                        bench.round("reference", VADOK_BENCH_REFERENCE, phase.sched, cfg.heartbeats, phase.reference);
                }
            }
            printPhase(phase, cfg.load);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vadok_kernel_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
