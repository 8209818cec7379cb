// The system's GPIO library the tree is built against, as each Debian release packages it:
// libgpiod 1.6 on Debian 12, libgpiod 2.x on Debian 13 (VADOK_GPIOD_MAJOR, set by CMake).
#pragma once

namespace gpio_library {

inline constexpr int kMajor = VADOK_GPIOD_MAJOR;
#if VADOK_GPIOD_MAJOR >= 2
inline constexpr char kPackage[] = "libgpiod3";
inline constexpr char kSoname[] = "libgpiod.so.3";
#else
inline constexpr char kPackage[] = "libgpiod2";
inline constexpr char kSoname[] = "libgpiod.so.2";
#endif

}  // namespace gpio_library
