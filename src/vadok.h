// Process-wide bus descriptor, transfer buffers and pulse command path, the sizes of
// those buffers, and how log lines are flushed.
#pragma once

#include <cstddef>
#include <ctime>
#include <ostream>
#include <string>

inline constexpr std::size_t kStatusFrameBytes = 80;    // heartbeat read into rxBuf
inline constexpr std::size_t kSettingsFrameBytes = 20;  // heartbeat write from txBuf
inline constexpr std::size_t kCalBufBytes = 255;        // read-back buffer, first 234 used

extern int i2c_fd;
extern unsigned char rxBuf[kStatusFrameBytes];
extern unsigned char txBuf[kSettingsFrameBytes];
extern unsigned char calBuf[kCalBufBytes];
extern std::string command_file;

// What happened since start, for a fleet's monitoring: counted where it happens, written
// out by the loop while it is idle.
inline constexpr std::size_t kCountedTriggerLines = 3;  // by wait-set slot
// The exchanges whose failed bus transfers are counted apart.
enum BusExchange : std::size_t { kBusHeartbeat, kBusReadBack, kBusDownload, kBusExchangeCount };
struct EventCounts {
    unsigned long long heartbeats;
    unsigned long long statusReadFailures;
    unsigned long long settingsWriteFailures;
    unsigned long long glitches[kCountedTriggerLines];
    unsigned long long pulses;
    unsigned long long readBacks;
    unsigned long long downloads;
    unsigned long long refusedTables;
    unsigned long long busFailures[kBusExchangeCount];  // failed transfers, one per frame or table
    unsigned long long defaultSettings;                 // heartbeats that found no sets.csv
    unsigned long long pulseFailures;                   // requests that could not be removed, or line 17 not set
    timespec lastHeartbeat;                             // zero before the first
};
extern EventCounts counts;

// A failed write (a full disk, a full non-blocking pipe) loses its lines and leaves the
// stream refusing every later write; clearing its state lets the next line go out.
inline void flushLog(std::ostream& log) {
    log.flush();
    log.clear();
}

// Ends the line, flushes, and leaves the stream usable whatever became of the write.
inline void endLogLine(std::ostream& log) {
    log.put('\n');
    flushLog(log);
}
