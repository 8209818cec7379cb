// The board's wiring between the MSP and the processor's GPIO chip, as the tests, the
// simulator, the demo and the benchmarks drive it. Written from the board, apart from the
// daemon's own line table, so that a wrong number there fails a test.
#pragma once

namespace board {

constexpr unsigned kPulseLine = 17;     // processor to MSP: the pulse command, an output
constexpr unsigned kHeartbeatLine = 4;  // MSP to processor: a status frame waits on the bus
constexpr unsigned kReadBackLine = 22;  // MSP to processor: calibration read-back
constexpr unsigned kDownloadLine = 27;  // MSP to processor: calibration download

// The lines the MSP raises, and every line the daemon holds.
constexpr unsigned kTriggerLines[] = {kHeartbeatLine, kReadBackLine, kDownloadLine};
constexpr unsigned kDaemonLines[] = {kPulseLine, kHeartbeatLine, kReadBackLine, kDownloadLine};

}  // namespace board
