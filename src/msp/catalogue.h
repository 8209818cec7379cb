// Sizes of the calibration tables moved over the bus; the frames and buffers are sized in vadok.h.
#pragma once

#include <cstddef>

#include "vadok.h"

inline constexpr std::size_t kScTableBytes = 234;     // read-back and download
inline constexpr std::size_t kLcTableBytes = 234;     // read-back and download
inline constexpr std::size_t kPhTableBytes = 72;      // read-back and download
inline constexpr std::size_t kCalTrgTableBytes = 36;  // download only

static_assert(kScTableBytes <= kCalBufBytes && kLcTableBytes <= kCalBufBytes && kPhTableBytes <= kCalBufBytes,
              "every read-back table fits calBuf");
