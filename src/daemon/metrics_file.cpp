// The node exporter textfile: counters since start, the start and last heartbeat times,
// and the build.
#include "daemon/metrics_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/gpio.h"
#include "daemon/startup.h"
#include "exchange/exchange_file.h"
#include "exchange/outcome_file.h"
#include "vadok.h"

namespace {

constexpr std::int64_t kMetricsIntervalNs = 10'000'000'000;  // at most one write per 10 s
constexpr mode_t kMetricsMode = 0644;                        // the exporter's user reads it

static_assert(kCountedTriggerLines == kTriggerLineCount, "one glitch counter per trigger line");

// A counter without labels: its help, its type line and its value.
struct Counter {
    const char* name;
    const char* help;
    const unsigned long long* value;
};

constexpr Counter kCounters[] = {
    {"vadok_heartbeats_total", "Heartbeats served (edges on GPIO4).", &counts.heartbeats},
    {"vadok_status_read_failures_total", "Heartbeats whose status frame read failed on the bus.",
     &counts.statusReadFailures},
    {"vadok_settings_write_failures_total", "Heartbeats whose settings frame write failed on the bus.",
     &counts.settingsWriteFailures},
    {"vadok_pulses_total", "Pulses given on GPIO17, counted when the line falls.", &counts.pulses},
    {"vadok_read_backs_total", "Calibration read-backs run (confirmed edges on GPIO22).", &counts.readBacks},
    {"vadok_downloads_total", "Calibration downloads run (confirmed edges on GPIO27).", &counts.downloads},
    {"vadok_refused_tables_total", "Downloaded tables refused for too few or bad values.", &counts.refusedTables},
};

constexpr long kNsPerMs = 1'000'000;

// Looked at in every pass: the coarse clock is a read of memory, and 10 s need no finer one.
std::int64_t monotonicNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::size_t formatMetrics(char* text) {
    constexpr std::size_t room = kMetricsMaxBytes;
    std::size_t len = 0;
    auto put = [&](int n) { len += n > 0 ? static_cast<std::size_t>(n) : 0; };
    for (const Counter& c : kCounters)
        put(std::snprintf(text + len, room - len, "# HELP %s %s\n# TYPE %s counter\n%s %llu\n", c.name, c.help, c.name,
                          c.name, *c.value));
    put(std::snprintf(text + len, room - len,
                      "# HELP vadok_glitches_total Edges on a trigger line found LOW again at confirmation.\n"
                      "# TYPE vadok_glitches_total counter\n"));
    for (const TriggerLine& line : kTriggerLines)
        if (line.slot != kSlotHeartbeat)
            put(std::snprintf(text + len, room - len, "vadok_glitches_total{line=\"%u\"} %llu\n", line.offset,
                              counts.glitches[line.slot]));
    put(std::snprintf(text + len, room - len,
                      "# HELP vadok_start_time_seconds When the daemon started, in seconds since the epoch.\n"
                      "# TYPE vadok_start_time_seconds gauge\nvadok_start_time_seconds %lld.%03ld\n"
                      "# HELP vadok_last_heartbeat_time_seconds When the last heartbeat was served, 0 before the "
                      "first.\n"
                      "# TYPE vadok_last_heartbeat_time_seconds gauge\nvadok_last_heartbeat_time_seconds %lld.%03ld\n"
                      "# HELP vadok_build_info The running daemon's version and libgpiod's.\n"
                      "# TYPE vadok_build_info gauge\nvadok_build_info{version=\"%s\",libgpiod_version=\"%s\"} 1\n",
                      static_cast<long long>(outcomes.started.tv_sec), outcomes.started.tv_nsec / kNsPerMs,
                      static_cast<long long>(counts.lastHeartbeat.tv_sec), counts.lastHeartbeat.tv_nsec / kNsPerMs,
                      outcomes.version, gpioLibraryVersion()));
    return len;
}

void writeMetricsFile(bool force) {
    static std::int64_t lastNs = 0;
    static bool written = false;
    const std::int64_t now = monotonicNs();
    if (written && !force && now - lastNs < kMetricsIntervalNs)
        return;
    written = true;
    lastNs = now;
    // Only this daemon writes /run/vadok; a missing folder (run by hand) is no fault. What
    // stands at the temporary name (left by a crash, or a FIFO or a link put there) is
    // removed, and the file created afresh: nothing is written through another name and
    // nothing waits. Where the name cannot be cleared, this period's write is skipped.
    if (::unlink(kMetricsTempPath) != 0 && errno != ENOENT)
        return;
    const int fd = createExchangeFile(kMetricsTempPath, kMetricsMode);
    if (fd < 0)
        return;
    char text[kMetricsMaxBytes];
    const std::size_t len = formatMetrics(text);
    const bool ok = ::fchmod(fd, kMetricsMode) == 0 && ::write(fd, text, len) == static_cast<ssize_t>(len);
    if (::close(fd) == 0 && ok && ::rename(kMetricsTempPath, kMetricsPath) == 0)
        return;
    ::unlink(kMetricsTempPath);
}
