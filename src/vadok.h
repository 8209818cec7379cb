// Process-wide bus descriptor, transfer buffers and pulse command path, and the sizes of
// those buffers.
#pragma once

#include <cstddef>
#include <string>

inline constexpr std::size_t kStatusFrameBytes = 80;    // heartbeat read into rxBuf
inline constexpr std::size_t kSettingsFrameBytes = 20;  // heartbeat write from txBuf
inline constexpr std::size_t kCalBufBytes = 255;        // read-back buffer, first 234 used

extern int i2c_fd;
extern unsigned char rxBuf[kStatusFrameBytes];
extern unsigned char txBuf[kSettingsFrameBytes];
extern unsigned char calBuf[kCalBufBytes];
extern std::string command_file;
