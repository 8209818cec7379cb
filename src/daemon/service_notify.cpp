// READY=1 and WATCHDOG=1 for a service manager that asked for them: one datagram per
// message to the socket NOTIFY_SOCKET names, never waited for.
#include "daemon/service_notify.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "vadok.h"

namespace {

constexpr char kReadyMsg[] = "READY=1";
constexpr char kAliveMsg[] = "WATCHDOG=1";
// Limits that the loop's own times cannot keep to: under the first the 1000 ms wait alone
// can outlast half the limit, and a 2 s pulse the whole of it; under the second a pulse
// leaves less than half of it.
constexpr std::uint64_t kWaitLimitUs = 2'000'000;
constexpr std::uint64_t kPulseLimitUs = 4'000'000;
constexpr std::uint64_t kUsPerMs = 1000;

int notifyFd = -1;  // -1: nobody asked, or the address cannot be used
sockaddr_un notifyAddr;
socklen_t notifyAddrBytes = 0;
bool readySent = false;
std::uint64_t aliveEveryUs = 0;  // half the watchdog limit; 0: no keep-alives
std::uint64_t lastAliveUs = 0;

std::uint64_t monotonicUs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// A positive decimal count with nothing before or after it, below the largest value
// (which means "infinity" to the service manager); 0 otherwise.
std::uint64_t positiveDecimal(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    std::uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value == UINT64_MAX ? 0 : value;
}

// A path, or an abstract name written with a leading @ (its address holds exactly the
// name's bytes, the @ standing for the leading NUL).
bool setNotifyAddress(const char* name) {
    const std::size_t length = std::strlen(name);
    notifyAddr = {};
    notifyAddr.sun_family = AF_UNIX;
    if (name[0] == '/') {
        if (length >= sizeof notifyAddr.sun_path)
            return false;
        std::memcpy(notifyAddr.sun_path, name, length + 1);
        notifyAddrBytes = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
        return true;
    }
    if (name[0] == '@' && length > 1 && length <= sizeof notifyAddr.sun_path) {
        std::memcpy(notifyAddr.sun_path + 1, name + 1, length - 1);
        notifyAddrBytes = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
        return true;
    }
    return false;
}

// Whether the message went out; a full queue or a missing peer is not waited for.
bool sendMessage(const char* message, std::size_t length) {
    return ::sendto(notifyFd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&notifyAddr), notifyAddrBytes) >= 0;
}

void sendKeepAlive(std::uint64_t now) {
    lastAliveUs = now;
    sendMessage(kAliveMsg, sizeof kAliveMsg - 1);  // a keep-alive that cannot go now is dropped
}

}  // namespace

void startServiceNotify() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || !setNotifyAddress(name))
        return;
    notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notifyFd < 0)
        return;
    const char* watchdogPid = std::getenv("WATCHDOG_PID");
    if (watchdogPid != nullptr && positiveDecimal(watchdogPid) != static_cast<std::uint64_t>(::getpid()))
        return;
    const std::uint64_t limitUs = positiveDecimal(std::getenv("WATCHDOG_USEC"));
    aliveEveryUs = limitUs / 2;
    lastAliveUs = monotonicUs();
    if (limitUs != 0 && limitUs < kPulseLimitUs) {
        char line[192];
        const auto us = static_cast<unsigned long long>(limitUs);
        if (limitUs < kWaitLimitUs)
            std::snprintf(line, sizeof line,
                          "Warning: watchdog limit of %llu us is under 2 s: the 1000 ms wait for an edge can outlast "
                          "half of it, and a 2 s pulse all of it\n",
                          us);
        else
            std::snprintf(line, sizeof line,
                          "Warning: watchdog limit of %llu us is under 4 s: a 2 s pulse leaves less than half of it\n",
                          us);
        flushLog(std::cout);  // after the start-up line
        std::cerr << line;
        flushLog(std::cerr);
    }
}

void tellServiceManager(int waitMs) {
    if (notifyFd < 0)
        return;
    if (!readySent) {
        // Under Type=notify a lost READY=1 fails the start: tried again at every pass.
        readySent = sendMessage(kReadyMsg, sizeof kReadyMsg - 1);
        return;
    }
    if (aliveEveryUs == 0)
        return;
    // Sent now when the wait could end after the half, not at the next pass: an idle wait
    // is long beside the half of a short limit.
    const std::uint64_t now = monotonicUs();
    if (now - lastAliveUs + static_cast<std::uint64_t>(waitMs) * kUsPerMs >= aliveEveryUs)
        sendKeepAlive(now);
}

void keepServiceAliveIfDue() {
    if (notifyFd < 0 || !readySent || aliveEveryUs == 0)
        return;
    const std::uint64_t now = monotonicUs();
    if (now - lastAliveUs >= aliveEveryUs)
        sendKeepAlive(now);
}

void keepServiceAlive() {
    if (notifyFd >= 0 && aliveEveryUs != 0)
        sendKeepAlive(monotonicUs());
}
