// READY=1 and WATCHDOG=1 for a service manager that asked for them (NOTIFY_SOCKET).
#include "daemon/service_notify.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <systemd/sd-daemon.h>

namespace {

constexpr std::int64_t kAliveIntervalNs = 1'000'000'000;  // at most one WATCHDOG=1 a second

std::int64_t monotonicNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void tellServiceManager() {
    static const bool managed = std::getenv("NOTIFY_SOCKET") != nullptr;
    static bool ready = false;
    static bool watched = false;
    static std::int64_t lastAliveNs = 0;
    if (!managed)
        return;
    if (!ready) {
        ready = true;
        std::uint64_t usec = 0;
        watched = sd_watchdog_enabled(0, &usec) > 0;
        lastAliveNs = monotonicNs();
        sd_notify(0, "READY=1");
        return;
    }
    if (!watched)
        return;
    const std::int64_t now = monotonicNs();
    if (now - lastAliveNs < kAliveIntervalNs)
        return;
    lastAliveNs = now;
    sd_notify(0, "WATCHDOG=1");
}
