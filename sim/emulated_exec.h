// How the daemon is started where it is built for another architecture than this machine's:
// under a user-mode emulator of the qemu-user kind, called explicitly (no binfmt_misc needed).
#pragma once

#include <unistd.h>

#include <string>

namespace sim {

// The emulator that runs the daemon, empty when the daemon runs natively.
#ifdef VADOK_SIM_EMULATOR
constexpr const char* kDaemonEmulator = VADOK_SIM_EMULATOR;
#else
constexpr const char* kDaemonEmulator = "";
#endif

// Replaces this process by the emulator running the daemon at path with the preload library.
// Other processes read the emulator's own command line in /proc, so the emulator is started
// under the daemon's command name (its argv[0] is path), exactly as the daemon itself would be;
// the daemon's own view of its command line is path as well. The preload library is set in
// the daemon's environment only (-E), never for the emulator. No -L: the arm64 loader and
// libraries are found in their multiarch places of this machine's file system.
// Returns only when the exec failed.
inline void execEmulatedDaemon(const char* path, const char* preload) {
    std::string env = std::string("LD_PRELOAD=") + preload;
    char* args[] = {const_cast<char*>(path), const_cast<char*>("-E"), env.data(), const_cast<char*>(path), nullptr};
    execv(kDaemonEmulator, args);
}

}  // namespace sim
