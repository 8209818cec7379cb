// What the kernel shows of a running daemon under /proc, and a way to make its log stall:
// whether it is blocked writing to a pipe, how many bytes it has read, and a pipe of its
// filled to the brim.
#pragma once

#include "eventually.h"
#include "fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>

namespace e2e {

inline std::string procPath(pid_t pid, const std::string& name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// Whether the process sits in a write to its descriptor fd that waits for room in a pipe.
inline bool blockedWritingTo(pid_t pid, int fd) {
    if (slurp(procPath(pid, "wchan")).find("pipe_write") == std::string::npos)
        return false;
    std::istringstream call(slurp(procPath(pid, "syscall")));
    std::string number, firstArgument;
    call >> number >> firstArgument;
    return firstArgument == "0x" + std::to_string(fd);
}

// Bytes the process has read so far, from files and pipes alike (rchar); -1 if unknown.
inline long long bytesRead(pid_t pid) {
    std::istringstream io(slurp(procPath(pid, "io")));
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// Whether the process is a user-mode emulator (qemu-user) running the daemon.
inline bool runsUnderEmulator(pid_t pid) {
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink(procPath(pid, "exe"), ec).filename().string();
    return exe.rfind("qemu-", 0) == 0;
}

// The filler fillPipe writes; no line of the daemon holds it.
constexpr char kFiller = '~';

inline std::string withoutFiller(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), kFiller), text.end());
    return text;
}

// Fills the pipe at the process's descriptor fd to the last byte, so that its next write
// there waits until the pipe is read. Returns whether the pipe is full.
inline bool fillPipe(pid_t pid, int fd) {
    const int pipe = ::open(procPath(pid, "fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe < 0)
        return false;
    const std::string block(4096, kFiller);
    // Whole pages first, then byte by byte into the last one.
    for (std::size_t piece : {block.size(), std::size_t{1}})
        while (::write(pipe, block.data(), piece) > 0) {
        }
    const bool full = errno == EAGAIN;
    ::close(pipe);
    return full;
}

}  // namespace e2e
