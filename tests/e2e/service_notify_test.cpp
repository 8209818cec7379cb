// The daemon's reports to a service manager (NOTIFY_SOCKET): READY=1 and the keep-alives
// arrive on a socket that is read, a socket nobody reads never holds the daemon up, and the
// keep-alives follow WATCHDOG_USEC, a pulse included.
#include "table_case.h"
#include "call_log.h"
#include "daemon_proc.h"
#include "exchange_helpers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <cstddef>
#include <mutex>
#include <thread>

namespace e2e {
namespace {

using table_case::operator<<;
using Clock = std::chrono::steady_clock;

constexpr char kReady[] = "READY=1";
constexpr char kAlive[] = "WATCHDOG=1";
constexpr char kFiller[] = "FILLER=1";  // the test's own datagrams that fill the queue
constexpr long kPassMs = 1000;          // the daemon's wait timeout
constexpr long kSlackMs = 300;          // scheduling, sanitizers and the emulator
// Where only the order matters: passes of 20 ms and a limit of 40 ms, a keep-alive at
// about every pass.
constexpr int kShortPassMs = 20;
constexpr char kShortLimitUs[] = "40000";

struct Message {
    std::string text;
    Clock::time_point at;
};

// A datagram socket bound at a path or at an abstract name ("@name", its address exactly the
// name's bytes, as a service manager binds it). Read by a thread of its own once asked to.
class NotifySocket {
public:
    explicit NotifySocket(std::string address) : address_(std::move(address)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        const socklen_t length = toAddress(address_, addr);
        if (address_[0] == '/')
            ::unlink(address_.c_str());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
    }
    ~NotifySocket() {
        stopReading();
        ::close(fd_);
        if (address_[0] == '/')
            ::unlink(address_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    const std::string& address() const { return address_; }

    // Sends datagrams of the test's own until the queue takes no more; whether it is full.
    bool fill() const {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        const socklen_t length = toAddress(address_, addr);
        while (::sendto(sender, kFiller, sizeof kFiller - 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
                        length) >= 0) {
        }
        const bool full = errno == EAGAIN;
        ::close(sender);
        return full;
    }

    void startReading() {
        reading_ = true;
        reader_ = std::thread([this] {
            char buf[256];
            while (reading_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0 || std::string(buf, static_cast<std::size_t>(n)) == kFiller)
                    continue;
                std::lock_guard<std::mutex> hold(mutex_);
                received_.push_back({std::string(buf, static_cast<std::size_t>(n)), Clock::now()});
            }
        });
    }
    void stopReading() {
        reading_ = false;
        if (reader_.joinable())
            reader_.join();
    }

    std::vector<Message> received() {
        std::lock_guard<std::mutex> hold(mutex_);
        return received_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> all;
        for (const Message& m : received())
            all.push_back(m.text);
        return all;
    }

private:
    static socklen_t toAddress(const std::string& name, sockaddr_un& addr) {
        addr.sun_family = AF_UNIX;
        std::copy(name.begin(), name.end(), addr.sun_path);
        if (name[0] != '@')
            return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        addr.sun_path[0] = '\0';
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }

    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> reading_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Message> received_;
};

std::string abstractName() {
    static int made = 0;
    return "@vadok-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
}

long msBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The warning the daemon writes for a short limit, empty for one of 4 s or more.
std::string warningFor(long limitUs) {
    const std::string head = "Warning: watchdog limit of " + std::to_string(limitUs) + " us is under ";
    if (limitUs < 2'000'000)
        return head + "2 s: the 1000 ms wait for an edge can outlast half of it, and a 2 s pulse all of it\n";
    if (limitUs < 4'000'000)
        return head + "4 s: a 2 s pulse leaves less than half of it\n";
    return "";
}

class ServiceNotifyTest : public BoardTest {
protected:
    // Settings to send, so that a heartbeat writes nothing to standard error.
    void SetUp() override { spit(ramdisk("sets.csv"), "1,2,3\n"); }

    std::string socketPath() const { return board.dir() + "/notify"; }

    static sim::StartOptions managedBy(const NotifySocket& socket, const std::string& watchdogUsec,
                                       const char* watchdogPid = nullptr) {
        sim::StartOptions options;
        options.pipes = true;
        options.env = {{"NOTIFY_SOCKET", socket.address()}, {"WATCHDOG_USEC", watchdogUsec}};
        if (watchdogPid != nullptr)
            options.env.emplace_back("WATCHDOG_PID", watchdogPid);
        return options;
    }

    // One heartbeat with its exchange, served while the test watches.
    void heartbeat(unsigned char seed) {
        board.queueRead(ramp(80, seed));
        edgeAndSettle(kHeartbeatLine);
    }
};

struct Managed {
    const char* name;
    bool abstract;
    const char* pid;  // WATCHDOG_PID, or nullptr for none
};

class ReadSocket : public ServiceNotifyTest, public ::testing::WithParamInterface<Managed> {};

TEST_P(ReadSocket, gets_READY_then_keep_alives) {
    NotifySocket socket(GetParam().abstract ? abstractName() : socketPath());
    ASSERT_TRUE(socket.bound());
    socket.startReading();
    board.waitTimeoutMs(kShortPassMs);
    startDaemon(managedBy(socket, kShortLimitUs, GetParam().pid));
    ASSERT_TRUE(helpers::eventually([&] { return socket.received().size() >= 3; }, 5000)) << socket.received().size();
    heartbeat(1);
    stopDaemon();
    const std::vector<std::string> texts = socket.texts();
    EXPECT_EQ(texts.front(), kReady);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), kAlive), static_cast<long>(texts.size()) - 1);
    EXPECT_EQ(board.err(), warningFor(40000));
}

// The daemon is process 2 of its namespace (see WithoutKeepAlives).
INSTANTIATE_TEST_SUITE_P(Notify, ReadSocket,
                         ::testing::Values(Managed{"path", false, nullptr}, Managed{"abstract_name", true, nullptr},
                                           Managed{"watchdog_pid_of_the_daemon", false, "2"}),
                         table_case::name);

struct Stuck {
    const char* name;
    bool drained;  // the socket is read after the first heartbeats
};

class FullSocket : public ServiceNotifyTest, public ::testing::WithParamInterface<Stuck> {};

// The socket's queue is full before the daemon starts, as after eleven messages to a socket
// nobody reads (net.unix.max_dgram_qlen is 10).
TEST_P(FullSocket, heartbeats_keep_their_pace_and_SIGTERM_ends_the_daemon_at_the_next_wait) {
    NotifySocket socket(socketPath());
    ASSERT_TRUE(socket.bound());
    ASSERT_TRUE(socket.fill());
    board.waitTimeoutMs(kShortPassMs);
    startDaemon(managedBy(socket, kShortLimitUs));
    // Each heartbeat is served within the time the board allows for one exchange, over
    // passes in which the daemon tried READY=1 and keep-alives.
    for (unsigned char seed = 1; seed <= 3; ++seed) {
        heartbeat(seed);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * kShortPassMs));
    }
    if (GetParam().drained) {
        socket.startReading();
        ASSERT_TRUE(helpers::eventually([&] { return socket.received().size() >= 2; }, static_cast<int>(2 * kPassMs)))
            << "READY=1 never tried again";
        heartbeat(4);
    }
    EXPECT_EQ(board.stop(0, 3000), 0) << "the stop was not answered";
    EXPECT_EQ(count(board.out(), "Sent 20 bytes to the MSP\n"), GetParam().drained ? 4u : 3u) << board.out();
    if (GetParam().drained) {
        const std::vector<std::string> texts = socket.texts();
        EXPECT_EQ(texts.front(), kReady);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kReady), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Notify, FullSocket,
                         ::testing::Values(Stuck{"never_read", false}, Stuck{"filled_then_drained", true}),
                         table_case::name);

constexpr long kPulseMs = 2000;

// Keep-alives as the test received them, and the gaps between them.
struct Gaps {
    long largest = 0;       // over the whole run, the end included
    long largestQuiet = 0;  // those that ended before quietUntil
};

Gaps gapsOf(const std::vector<Message>& messages, Clock::time_point quietUntil, Clock::time_point end) {
    Gaps g;
    for (std::size_t i = 1; i <= messages.size(); ++i) {
        const Clock::time_point to = i < messages.size() ? messages[i].at : end;
        const long gap = msBetween(messages[i - 1].at, to);
        g.largest = std::max(g.largest, gap);
        if (to < quietUntil)
            g.largestQuiet = std::max(g.largestQuiet, gap);
    }
    return g;
}

// Edges on lines at a steady period from a thread of its own, until it goes.
class EdgeCadence {
public:
    EdgeCadence(sim::Board& board, const std::vector<unsigned>& lines, long periodMs) {
        if (periodMs <= 0)
            return;
        running_ = true;
        thread_ = std::thread([&board, lines, periodMs, this] {
            Clock::time_point next = Clock::now();
            unsigned char seed = 0;
            while (running_) {
                next += std::chrono::milliseconds(periodMs);
                std::this_thread::sleep_until(next);
                for (unsigned line : lines) {
                    if (line == kHeartbeatLine)
                        board.queueRead(ramp(80, ++seed));
                    board.edge(line);
                }
            }
        });
    }
    ~EdgeCadence() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    EdgeCadence(const EdgeCadence&) = delete;
    EdgeCadence& operator=(const EdgeCadence&) = delete;

private:
    std::atomic<bool> running_{false};
    std::thread thread_;
};

struct Limit {
    std::string name;
    long limitMs;
    long heartbeatEveryMs;  // 0: an idle board
};

std::vector<Limit> limits() {
    std::vector<Limit> all;
    const std::pair<const char*, long> limitsMs[] = {{"2_s", 2000}, {"2_5_s", 2500}, {"5_s", 5000}, {"20_s", 20000}};
    const std::pair<const char*, long> cadences[] = {
        {"idle", 0}, {"heartbeat_every_1_s", 1000}, {"heartbeat_every_0_7_s", 700}};
    for (const auto& [limitName, limitMs] : limitsMs)
        for (const auto& [cadenceName, everyMs] : cadences)
            all.push_back({std::string("limit_") + limitName + "_" + cadenceName, limitMs, everyMs});
    return all;
}

class KeepAliveGaps : public ServiceNotifyTest, public ::testing::WithParamInterface<Limit> {};

// With real sleeps: the pulse takes its 2 s. Two gaps without a pulse, then a pulse. Without
// a pulse a gap lasts at most half the limit and the work of one pass (here a heartbeat: far
// less than the slack), never half of it plus the 1000 ms wait.
TEST_P(KeepAliveGaps, stay_under_half_the_limit_plus_a_pass_and_under_the_limit_with_a_pulse) {
    const Limit& c = GetParam();
    const long halfMs = c.limitMs / 2;
    board.realSleeps(true);
    NotifySocket socket(socketPath());
    ASSERT_TRUE(socket.bound());
    socket.startReading();
    startDaemon(managedBy(socket, std::to_string(c.limitMs * 1000)));
    const Clock::time_point pulseAsked = [&] {
        EdgeCadence heartbeats(board, {kHeartbeatLine}, c.heartbeatEveryMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (halfMs + kPassMs) + kPassMs / 2));
        const Clock::time_point asked = Clock::now();
        spit(ramdisk("gpio17.txt"), "");
        EXPECT_TRUE(helpers::eventually([&] { return countOf(board.calls(), setValues(kPulseLine, 0)) == 1; }, 5000));
        return asked;
    }();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlackMs));
    const Clock::time_point end = Clock::now();
    stopDaemon();

    const std::vector<Message> messages = socket.received();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages.front().text, kReady);
    for (std::size_t i = 1; i < messages.size(); ++i)
        EXPECT_EQ(messages[i].text, kAlive);
    const Gaps g = gapsOf(messages, pulseAsked, end);
    std::cout << "largest gap " << g.largest << " ms, without a pulse " << g.largestQuiet << " ms\n";
    // A limit of 2 s is outlasted by the pulse itself, as its warning says.
    EXPECT_LT(g.largest, std::max(c.limitMs, kPulseMs + kSlackMs));
    EXPECT_LE(g.largestQuiet, halfMs + kSlackMs);
    EXPECT_GE(g.largestQuiet, halfMs - kPassMs) << "keep-alives more often than the next wait needs";
    EXPECT_EQ(board.err().substr(0, board.err().find('\n') + 1), warningFor(c.limitMs * 1000));
}

INSTANTIATE_TEST_SUITE_P(Notify, KeepAliveGaps, ::testing::ValuesIn(limits()), table_case::name);

// Four tables of the largest size the reader takes, downloaded and read back every 200 ms:
// passes of many exchanges, none of them waiting. A keep-alive goes out between the
// exchanges, so a gap lasts at most half the limit and one exchange.
TEST_F(ServiceNotifyTest, keep_alives_between_long_exchanges_leave_at_most_half_the_limit_and_one_exchange) {
    constexpr long kLimitMs = 2500;
    constexpr long kStormMs = 8000;
    const std::string table = [] {
        std::string t;
        while (t.size() < (std::size_t{8} << 20))
            t += "123,";
        return t;
    }();
    for (const char* name : {"sc.csv", "lc.csv", "ph.csv", "calTrg.csv"})
        spit(calFile(name), table);
    // How long each download takes: from its confirmation to its last table on the bus.
    std::mutex mutex;
    Clock::time_point confirmed{};
    long longestDownloadMs = 0;
    board.onSleep = [&](long us) {
        if (us == 100) {
            std::lock_guard<std::mutex> hold(mutex);
            confirmed = Clock::now();
        }
    };
    board.onWrite = [&](const std::vector<unsigned char>& bytes) {
        if (bytes.size() == 36) {
            std::lock_guard<std::mutex> hold(mutex);
            longestDownloadMs = std::max(longestDownloadMs, msBetween(confirmed, Clock::now()));
        }
        return sim::BusAnswer{static_cast<long>(bytes.size()), 0, {}};
    };
    board.realSleeps(true);
    NotifySocket socket(socketPath());
    ASSERT_TRUE(socket.bound());
    socket.startReading();
    startDaemon(managedBy(socket, std::to_string(kLimitMs * 1000)));
    {
        EdgeCadence storm(board, {kReadBackLine, kDownloadLine}, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(kStormMs));
        // An emulator or the sanitizers take longer over each download: three at least.
        EXPECT_TRUE(helpers::eventually([&] { return count(board.out(), "calTrg.csv → I2C OK") >= 3; }, 60000,
                                        std::chrono::milliseconds(100)));
    }
    const Clock::time_point end = Clock::now();
    EXPECT_EQ(board.stop(0, 30000), 0);

    const std::vector<Message> messages = socket.received();
    ASSERT_GE(messages.size(), 3u);
    const Gaps g = gapsOf(messages, end, end);
    long downloadMs = 0;
    {
        std::lock_guard<std::mutex> hold(mutex);
        downloadMs = longestDownloadMs;
    }
    std::cout << "largest gap " << g.largest << " ms, longest download " << downloadMs << " ms\n";
    EXPECT_LE(g.largestQuiet, kLimitMs / 2 + downloadMs + kSlackMs);
}

struct ShortLimit {
    const char* name;
    long limitUs;
};

class LimitWarning : public ServiceNotifyTest, public ::testing::WithParamInterface<ShortLimit> {};

// One line at start, on standard error, saying what the limit cannot hold; none from 4 s on.
TEST_P(LimitWarning, says_what_the_limit_cannot_hold) {
    NotifySocket socket(socketPath());
    ASSERT_TRUE(socket.bound());
    socket.startReading();
    board.waitTimeoutMs(kShortPassMs);
    startDaemon(managedBy(socket, std::to_string(GetParam().limitUs)));
    heartbeat(1);
    stopDaemon();
    EXPECT_EQ(board.err(), warningFor(GetParam().limitUs));
}

INSTANTIATE_TEST_SUITE_P(Notify, LimitWarning,
                         ::testing::Values(ShortLimit{"limit_1_s", 1'000'000}, ShortLimit{"just_under_2_s", 1'999'999},
                                           ShortLimit{"limit_2_s", 2'000'000}, ShortLimit{"limit_2_5_s", 2'500'000},
                                           ShortLimit{"just_under_4_s", 3'999'999}, ShortLimit{"limit_4_s", 4'000'000}),
                         table_case::name);

struct NoWatchdog {
    const char* name;
    const char* usec;
    const char* pid;  // WATCHDOG_PID, or nullptr for none
};

class WithoutKeepAlives : public ServiceNotifyTest, public ::testing::WithParamInterface<NoWatchdog> {};

TEST_P(WithoutKeepAlives, only_READY_is_sent) {
    const NoWatchdog& c = GetParam();
    NotifySocket socket(socketPath());
    ASSERT_TRUE(socket.bound());
    socket.startReading();
    board.waitTimeoutMs(kShortPassMs);
    startDaemon(managedBy(socket, c.usec, c.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * kShortPassMs));
    heartbeat(1);
    stopDaemon();
    EXPECT_EQ(socket.texts(), std::vector<std::string>{kReady});
    EXPECT_EQ(board.err(), "");
}

// The daemon is process 2 of its namespace; 1 is the namespace's first process.
INSTANTIATE_TEST_SUITE_P(
    Notify, WithoutKeepAlives,
    ::testing::Values(NoWatchdog{"limit_0", "0", nullptr}, NoWatchdog{"negative_limit", "-40000", nullptr},
                      NoWatchdog{"signed_limit", "+40000", nullptr}, NoWatchdog{"trailing_text", "40000us", nullptr},
                      NoWatchdog{"garbage", "soon", nullptr}, NoWatchdog{"overflow", "18446744073709551616", nullptr},
                      NoWatchdog{"infinity", "18446744073709551615", nullptr},
                      NoWatchdog{"watchdog_pid_of_another_process", kShortLimitUs, "1"},
                      NoWatchdog{"watchdog_pid_not_a_number", kShortLimitUs, "self"}),
    table_case::name);

struct Unusable {
    const char* name;
    std::string value;
};

class UnusableAddress : public ServiceNotifyTest, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableAddress, sends_nothing_logs_nothing_and_the_exchange_goes_on) {
    sim::StartOptions options;
    options.pipes = true;
    options.env = {{"NOTIFY_SOCKET", GetParam().value}, {"WATCHDOG_USEC", "5000000"}};
    startDaemon(options);
    heartbeat(1);
    stopDaemon();
    EXPECT_EQ(count(board.out(), "Sent 20 bytes to the MSP\n"), 1u);
    EXPECT_EQ(board.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Notify, UnusableAddress,
                         ::testing::Values(Unusable{"empty", ""}, Unusable{"relative", "run/notify"},
                                           Unusable{"path_too_long", "/" + std::string(120, 'n')},
                                           Unusable{"abstract_name_too_long", "@" + std::string(120, 'n')},
                                           Unusable{"bare_at_sign", "@"},
                                           Unusable{"nobody_listening", "/nonexistent/notify"}),
                         table_case::name);

}  // namespace
}  // namespace e2e
