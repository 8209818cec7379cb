// The node exporter textfile: counters since start, the times of the start and of the last
// exchanges, and the build.
#include "daemon/metrics_file.h"

#include <algorithm>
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

// formatMetrics indexes counts.glitches by a line's slot, so a line added to kTriggerLines needs
// its counter too.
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
    {"vadok_default_settings_total", "Heartbeats that found no sets.csv and sent default settings.",
     &counts.defaultSettings},
    {"vadok_pulses_total", "Pulses given on GPIO17, counted when the line falls.", &counts.pulses},
    {"vadok_pulse_request_failures_total",
     "Pulse requests that could not be removed, or whose GPIO17 could not be set.", &counts.pulseFailures},
    {"vadok_read_backs_total", "Calibration read-backs run (confirmed edges on GPIO22).", &counts.readBacks},
    {"vadok_downloads_total", "Calibration downloads run (confirmed edges on GPIO27).", &counts.downloads},
    {"vadok_refused_tables_total", "Downloaded tables refused for too few or bad values.", &counts.refusedTables},
};

// A counter family with one label: its samples, in the order written.
constexpr std::size_t kFamilyMaxSamples = 3;
struct Sample {
    const char* label;  // nullptr: no more
    const unsigned long long* value;
};
struct Family {
    const char* name;
    const char* help;
    const char* labelName;
    Sample samples[kFamilyMaxSamples];
};

static_assert(kTriggerLines[kSlotDownload].offset == 27 && kTriggerLines[kSlotReadBack].offset == 22,
              "the glitch counters' labels name their lines");
static_assert(kBusExchangeCount <= kFamilyMaxSamples, "one bus failure counter per exchange");

constexpr Family kFamilies[] = {
    {"vadok_glitches_total",
     "Edges on a trigger line found LOW again at confirmation.",
     "line",
     {{"27", &counts.glitches[kSlotDownload]}, {"22", &counts.glitches[kSlotReadBack]}}},
    {"vadok_bus_failures_total",
     "Bus transfers that failed, by exchange: each frame of a heartbeat, each table of a read-back or download.",
     "exchange",
     {{"heartbeat", &counts.busFailures[kBusHeartbeat]},
      {"readback", &counts.busFailures[kBusReadBack]},
      {"download", &counts.busFailures[kBusDownload]}}},
};

// A time as a gauge, in seconds since the epoch with milliseconds; 0 for none yet.
struct TimeGauge {
    const char* name;
    const char* help;
    const timespec* value;
};

constexpr TimeGauge kTimes[] = {
    {"vadok_start_time_seconds", "When the daemon started, in seconds since the epoch.", &outcomes.started},
    {"vadok_last_heartbeat_time_seconds", "When the last heartbeat was served, 0 before the first.",
     &counts.lastHeartbeat},
    {"vadok_last_read_back_time_seconds", "When the last read-back ended, 0 before the first.",
     &outcomes.readBack.ended},
    {"vadok_last_download_time_seconds", "When the last download ended, 0 before the first.", &outcomes.download.ended},
};

// Dividing tv_nsec by this leaves 0 to 999, which %03ld pads to three digits: 5,000,000 ns prints
// as .005.
constexpr long kNsPerMs = 1'000'000;

// Looked at in every pass: the coarse clock is a read of memory, and 10 s need no finer one.
std::int64_t monotonicNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Widened before multiplying, so the product is 64-bit even where time_t is 32 bits.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::size_t formatMetrics(char* text) {
    constexpr std::size_t room = kMetricsMaxBytes;
    std::size_t len = 0;
    // A text cut short at room stays within it: snprintf counts what it would have written.
    auto put = [&](int n) { len = std::min(len + (n > 0 ? static_cast<std::size_t>(n) : 0), room - 1); };
    for (const Counter& c : kCounters)
        put(std::snprintf(text + len, room - len, "# HELP %s %s\n# TYPE %s counter\n%s %llu\n", c.name, c.help, c.name,
                          c.name, *c.value));
    for (const Family& f : kFamilies) {
        put(std::snprintf(text + len, room - len, "# HELP %s %s\n# TYPE %s counter\n", f.name, f.help, f.name));
        for (const Sample& s : f.samples)
            if (s.label != nullptr)
                put(std::snprintf(text + len, room - len, "%s{%s=\"%s\"} %llu\n", f.name, f.labelName, s.label,
                                  *s.value));
    }
    for (const TimeGauge& g : kTimes)
        put(std::snprintf(text + len, room - len, "# HELP %s %s\n# TYPE %s gauge\n%s %lld.%03ld\n", g.name, g.help,
                          g.name, g.name, static_cast<long long>(g.value->tv_sec), g.value->tv_nsec / kNsPerMs));
    put(std::snprintf(text + len, room - len,
                      "# HELP vadok_build_info The running daemon's version and libgpiod's.\n"
                      "# TYPE vadok_build_info gauge\nvadok_build_info{version=\"%s\",libgpiod_version=\"%s\"} 1\n",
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
