// Sizes of every block moved over the bus, and of the buffers that hold them.
#pragma once

#include <cstddef>

inline constexpr std::size_t kStatusFrameBytes = 80;    // heartbeat read into rxBuf
inline constexpr std::size_t kSettingsFrameBytes = 20;  // heartbeat write from txBuf
inline constexpr std::size_t kScTableBytes = 234;       // read-back and download
inline constexpr std::size_t kLcTableBytes = 234;       // read-back and download
inline constexpr std::size_t kPhTableBytes = 72;        // read-back and download
inline constexpr std::size_t kCalTrgTableBytes = 36;    // download only
inline constexpr std::size_t kCalBufBytes = 255;        // read-back buffer, first 234 used
