// The kernel tier: the unchanged daemon on this machine's own kernel, run inside the test
// virtual machine. The kernel's simulated GPIO chip (gpio-sim, set up through configfs) is
// /dev/gpiochip0; the MSP raises and lowers inputs through the chip's pull files and watches
// line 17 through its value file. /dev/i2c-1 is a user-space character device whose server
// hands every operation to the simulator's bus and MSP model here. Nothing is preloaded into
// the daemon.
#include "bus_relay.h"
#include "relay_answer.h"
#include "eventually.h"
#include "files.h"
#include "kernel_tier.h"
#include "wiring.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VADOK_BINARY
#error "VADOK_BINARY must name the daemon under test"
#endif
#ifndef VADOK_I2C_CUSE
#error "VADOK_I2C_CUSE must name the bus device server"
#endif

namespace kernel {
namespace {

// Builds the hardware around one daemon process: a simulated GPIO chip, a bus device whose server
// process relays operations over a socket, and a thread that times pulses. KernelTier owns all of
// it and passes calls on to GpioSim and BusServer. The chip and the bus device must exist before
// start() launches the daemon. The serving thread, the pulse thread and the test's own thread
// share the bus model and the lists of transfers and pulses, so these are touched under a mutex.
constexpr char kConfigfs[] = "/sys/kernel/config/gpio-sim";
constexpr char kChipDev[] = "/dev/gpiochip0";
constexpr char kBusDev[] = "/dev/i2c-1";
constexpr char kWebRoot[] = "/var/www/html";
constexpr unsigned kChipLines = 32;
using board::kPulseLine;
constexpr char kHolderConsumer[] = "other-program";
constexpr int kWatchIntervalUs = 2000;
// The wait's system call as /proc/PID/syscall names it: poll where the architecture has
// one (x86_64), ppoll where libc's poll becomes that (arm64 has no poll).
#ifdef SYS_poll
constexpr long kPollSyscall = SYS_poll;
#else
constexpr long kPollSyscall = -1;
#endif
constexpr long kPpollSyscall = SYS_ppoll;

std::string firstLine(const std::string& path) {
    std::string s = helpers::slurp(path);
    // Without a newline find gives npos, and substr then returns the whole text.
    return s.substr(0, s.find('\n'));
}

// A configfs or sysfs attribute takes one write; a refusal ends the test.
void writeAttribute(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        // Saved first, because close may overwrite errno before the message is built.
        int e = errno;
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("write " + text + " to " + path + ": " + std::strerror(e));
    }
    close(fd);
}

long nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

// In-process rather than through a shell: the guest of another architecture than this
// machine's has no shell it can run, only the host's tree.
void emptyFolder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec)
        std::filesystem::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("cannot empty " + dir + ": " + ec.message());
}

}  // namespace

// ---------------------------------------------------------------- the simulated chip

GpioSim::GpioSim(const std::string& name) : config_(std::string(kConfigfs) + "/" + name) {
    // A folder left by an earlier run makes mkdir fail, so two chips of the same name cannot be
    // set up together.
    if (mkdir(config_.c_str(), 0755) < 0 || mkdir((config_ + "/bank0").c_str(), 0755) < 0)
        throw std::runtime_error("cannot create " + config_ + ": " + std::strerror(errno));
    writeAttribute(config_ + "/bank0/num_lines", std::to_string(kChipLines));
    // The line count has to be set before this, as a live chip refuses changes; chip_name gives
    // the real name only afterwards.
    writeAttribute(config_ + "/live", "1");
    std::string chip = firstLine(config_ + "/bank0/chip_name");
    // The device path is fixed, so if another chip already had number 0 the daemon would open the
    // wrong one.
    if (chip != "gpiochip0")
        throw std::runtime_error("the simulated chip is " + chip + ", not gpiochip0");
    sysfs_ = "/sys/devices/platform/" + firstLine(config_ + "/dev_name") + "/" + chip;
    struct stat st;
    // The device node can appear a little after the chip goes live, hence the wait of up to 5
    // seconds.
    if (!helpers::eventually(
            [] {
                struct stat s;
                return stat(kChipDev, &s) == 0;
            },
            5000) ||
        stat(kChipDev, &st) < 0)
        throw std::runtime_error(std::string(kChipDev) + " did not appear");
}

// Takes the chip down in reverse order: off first, then the bank folder, then its parent, which
// cannot be removed while it has a child. A failed write is only printed, since a destructor must
// not throw, and the folders are still tried.
GpioSim::~GpioSim() {
    try {
        writeAttribute(config_ + "/live", "0");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kernel tier: %s\n", e.what());
    }
    rmdir((config_ + "/bank0").c_str());
    rmdir(config_.c_str());
}

void GpioSim::pull(unsigned line, bool up) {
    writeAttribute(lineDir(line) + "/pull", up ? "pull-up" : "pull-down");
}

int GpioSim::value(unsigned line) const {
    std::string v = firstLine(lineDir(line) + "/value");
    // Anything but "1" or "0", such as an empty read, gives -1, which callers must not take for a
    // low level.
    return v == "1" ? 1 : v == "0" ? 0 : -1;
}

std::string GpioSim::lineDir(unsigned line) const {
    return sysfs_ + "/sim_gpio" + std::to_string(line);
}

// ---------------------------------------------------------------- the bus and its MSP

BusServer::BusServer() {
    int sv[2];
    // Both ends close on exec, so a daemon started later does not inherit them; the child makes
    // one inheritable copy for the server.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
        throw std::runtime_error("socketpair failed");
    modelFd_ = sv[0];
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int fd = fcntl(sv[1], F_DUPFD, 3);  // without close-on-exec
        std::string arg = std::to_string(fd);
        execl(VADOK_I2C_CUSE, VADOK_I2C_CUSE, arg.c_str(), static_cast<char*>(nullptr));
        std::perror(VADOK_I2C_CUSE);
        _exit(127);
    }
    // While this copy stayed open, recv in serve() would not see the end of the socket when the
    // server dies, and the destructor's join would hang.
    close(sv[1]);
    thread_ = std::thread([this] { serve(); });
    // The daemon opens the device once at start-up: it must be there before.
    if (!helpers::eventually(
            [] {
                struct stat s;
                return stat(kBusDev, &s) == 0;
            },
            10000))
        throw std::runtime_error(std::string(kBusDev) + " did not appear");
}

// The order matters: killing the server closes its end of the socket, recv in serve() then returns
// 0, the thread ends and join succeeds. The descriptor is closed last because the thread uses it
// until then.
BusServer::~BusServer() {
    gone();
    thread_.join();
    close(modelFd_);
}

void BusServer::gone() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Makes a second call skip the kill, as happens when a test calls busGone() and the
        // destructor follows.
        pid_ = -1;
    }
    // The device node goes with its server.
    helpers::eventually(
        [] {
            struct stat s;
            return stat(kBusDev, &s) != 0;
        },
        10000);
}

void BusServer::serve() {
    relay::Request req;
    relay::Reply rep;
    for (;;) {
        ssize_t got = recv(modelFd_, &req, sizeof req, 0);
        if (got <= 0)
            return;
        // Only the fields before data are cleared, so size starts at 0 and a reply without data
        // goes out as the bare header.
        std::memset(&rep, 0, offsetof(relay::Reply, data));
        {
            // The lock is taken after recv, so tests can queue answers while the thread waits for
            // a request.
            std::lock_guard<std::mutex> lock(m_);
            answer(req, rep);
        }
        // Sends the 12-byte header and the bytes in use only: a read of 29 bytes goes out as 41.
        send(modelFd_, &rep, offsetof(relay::Reply, data) + rep.size, MSG_NOSIGNAL);
    }
}

// The simulator's bus and MSP model answers, as it answers the simulated board's device.
void BusServer::answer(const relay::Request& req, relay::Reply& rep) {
    auto queued = [this](bool isRead, std::size_t asked, const std::vector<unsigned char>&) {
        sim::BusAnswer a;
        if (!bus_.takeQueued(isRead, a))
            a = sim::Bus::unanswered(isRead, asked);
        return a;
    };
    if (auto t = relay::answer(req, rep, bus_, client_, queued)) {
        log_.push_back(conformance::BusTransfer{t->dir, t->asked, t->result, t->bytes});
        if (hook_)
            hook_(log_.back(), req.seenNs);
    }
}

void BusServer::queueRead(std::vector<unsigned char> bytes) {
    std::lock_guard<std::mutex> lock(m_);
    bus_.queueRead(std::move(bytes));
}

void BusServer::queueReadError(int err) {
    std::lock_guard<std::mutex> lock(m_);
    bus_.queueReadError(err);
}

void BusServer::queueWrite(long result, int err) {
    std::lock_guard<std::mutex> lock(m_);
    bus_.queueWrite(result, err);
}

// The hook runs on the serving thread with m_ held, so it must not call methods of this object
// that lock, such as queueRead or transfers: that would deadlock.
void BusServer::onTransfer(TransferHook hook) {
    std::lock_guard<std::mutex> lock(m_);
    hook_ = std::move(hook);
}

bool BusServer::addressed() {
    std::lock_guard<std::mutex> lock(m_);
    return sim::Bus::reachesMsp(client_);
}

std::vector<conformance::BusTransfer> BusServer::transfers() {
    std::lock_guard<std::mutex> lock(m_);
    return log_;
}

// ---------------------------------------------------------------- the tier

KernelTier::KernelTier() : chip_("vadok"), bus_(std::make_unique<BusServer>()) {
    char templ[] = "/tmp/vadok-kernel-XXXXXX";
    if (!mkdtemp(templ))
        throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    emptyFolder(ramdisk());
    emptyFolder(calDir());
    watcher_ = std::thread([this] { watchPulseLine(); });
}

// Stops things from the user inwards: the daemon first, then the pulse thread, which reads chip_
// and must end before that member is destroyed. Held lines are released while the chip still
// exists.
KernelTier::~KernelTier() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitExit(10000);
    }
    quit_ = true;
    watcher_.join();
    for (int fd : held_)
        close(fd);
    bus_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec)
        std::fprintf(stderr, "kernel tier: could not remove %s: %s\n", dir_.c_str(), ec.message().c_str());
}

std::string KernelTier::ramdisk() {
    return std::string(kWebRoot) + "/ramdisk";
}
std::string KernelTier::calDir() {
    return std::string(kWebRoot) + "/CalFiles";
}

void KernelTier::holdLine(unsigned line) {
    int chip = open(kChipDev, O_RDWR | O_CLOEXEC);
    if (chip < 0)
        throw std::runtime_error("cannot open the chip");
    gpiohandle_request req{};
    req.lineoffsets[0] = line;
    req.lines = 1;
    req.flags = GPIOHANDLE_REQUEST_INPUT;
    std::snprintf(req.consumer_label, sizeof req.consumer_label, "%s", kHolderConsumer);
    int rc = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req);
    // The line handle is a descriptor of its own, so the line stays taken after the chip is
    // closed, until the destructor closes req.fd.
    close(chip);
    if (rc < 0)
        throw std::runtime_error("cannot hold line " + std::to_string(line));
    held_.push_back(req.fd);
}

void KernelTier::start() {
    out_ = dir_ + "/daemon.out";
    err_ = dir_ + "/daemon.err";
    pid_ = startProgram(VADOK_BINARY, out_, err_);
}

// Forks and runs a program with no arguments, input from /dev/null and output in two files. If
// given, prepare runs in the child just before exec, with its messages going to the error file;
// false ends the child with 126. A failed exec gives 127, so the caller sees both only as exit
// statuses.
pid_t startProgram(const std::string& program, const std::string& out, const std::string& err,
                   const std::function<bool()>& prepare) {
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Signals as a service manager would leave them.
        sigset_t none;
        // A blocked signal stays blocked across fork and exec, so the test's own mask would
        // otherwise reach the program.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (prepare && !prepare())
            _exit(126);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        std::perror(program.c_str());
        _exit(127);
    }
    return pid;
}

bool KernelTier::ready() {
    return bus_->addressed();
}

bool KernelTier::running() {
    reap();
    return pid_ > 0 && !ended_;
}

// Collects the exit status without blocking, and only once. Death by a signal is stored as 128
// plus its number, so SIGKILL gives 137. Until this has run the pid cannot be reused, which is why
// signal() goes through running() before it calls kill.
void KernelTier::reap() {
    if (pid_ <= 0 || ended_)
        return;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
}

bool sleepsInWait(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = helpers::slurp(proc + "/stat");
    // The program name stands in parentheses and may itself contain spaces or ")", so the search
    // is from the end. In "12 (a) b) S 1" the state is two characters after the last one.
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S')
        return false;
    // A process that is not blocked shows the word "running", which strtol turns into 0, and that
    // matches neither wait call.
    long nr = std::strtol(helpers::slurp(proc + "/syscall").c_str(), nullptr, 10);
    return nr == kPollSyscall || nr == kPpollSyscall;
}

// Sleeping in poll means nothing was queued when the wait began.
bool KernelTier::idle() {
    return running() && sleepsInWait(pid_);
}

void KernelTier::signal(int sig) {
    if (running())
        kill(pid_, sig);
}

// Returns -1 on timeout, otherwise the status kept by reap(). If nothing was started it returns at
// once.
int KernelTier::waitExit(int timeoutMs) {
    if (!helpers::eventually(
            [&] {
                reap();
                return ended_ || pid_ <= 0;
            },
            timeoutMs))
        return -1;
    return status_;
}

std::string KernelTier::out() {
    return out_.empty() ? "" : helpers::slurp(out_);
}
std::string KernelTier::err() {
    return err_.empty() ? "" : helpers::slurp(err_);
}

// Asking for line info does not request the line, so this works while the daemon holds it.
conformance::LineInfo KernelTier::lineInfo(unsigned line) {
    int chip = open(kChipDev, O_RDWR | O_CLOEXEC);
    if (chip < 0)
        throw std::runtime_error("cannot open the chip");
    gpio_v2_line_info li{};
    li.offset = line;
    int rc = ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li);
    close(chip);
    if (rc < 0)
        throw std::runtime_error("line info of " + std::to_string(line) + ": " + std::strerror(errno));
    return conformance::lineInfoOf(li);
}

void KernelTier::raise(unsigned line) {
    chip_.pull(line, true);
}
void KernelTier::lower(unsigned line) {
    chip_.pull(line, false);
}
int KernelTier::level(unsigned line) {
    return chip_.value(line);
}

// Samples the line about every 2 ms, so a measured width can be off by about one interval at
// either end and a shorter pulse can be missed. highSince is -1 while the line is low. A failed
// read (-1) changes nothing, so it does not cut a pulse in two.
void KernelTier::watchPulseLine() {
    long highSince = -1;
    while (!quit_) {
        int v = chip_.value(kPulseLine);
        long now = nowUs();
        if (v == 1 && highSince < 0) {
            highSince = now;
        } else if (v == 0 && highSince >= 0) {
            std::lock_guard<std::mutex> lock(m_);
            pulses_.push_back(now - highSince);
            highSince = -1;
        }
        usleep(kWatchIntervalUs);
    }
}

std::vector<long> KernelTier::pulsesUs() {
    std::lock_guard<std::mutex> lock(m_);
    return pulses_;
}

void KernelTier::queueRead(std::vector<unsigned char> bytes) {
    bus_->queueRead(std::move(bytes));
}
void KernelTier::queueReadError(int err) {
    bus_->queueReadError(err);
}
void KernelTier::queueWrite(long result, int err) {
    bus_->queueWrite(result, err);
}
// Only the server process and its device go; the BusServer object stays, so transfers() still
// returns the log.
void KernelTier::busGone() {
    bus_->gone();
}
std::vector<conformance::BusTransfer> KernelTier::transfers() {
    return bus_->transfers();
}

}  // namespace kernel

std::unique_ptr<conformance::Tier> conformance::makeTier() {
    return std::make_unique<kernel::KernelTier>();
}
