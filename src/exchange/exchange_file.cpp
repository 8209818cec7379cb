// Exchange files are shared with the web server's user, so anything may stand at
// their paths and be swapped at any moment. A path is first reached without being
// opened for I/O (O_PATH), the object found is checked, and only that object is
// then opened, through /proc/self/fd: a FIFO or a device renamed into place in
// between is never opened. Writes never go through a symbolic link, nor into a file
// that has other names: that name is replaced by a fresh file.
#include "exchange/exchange_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kReachFlags = O_PATH | O_CLOEXEC;
constexpr int kReopenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Creation makes a new regular file or fails, so nothing else can be opened by it.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kCreateMode = 0666;  // narrowed by the umask
// A path that keeps changing between absent and present while the writer looks
// at it gets this many tries before it counts as one that cannot be opened.
constexpr int kWriteTries = 3;
constexpr std::size_t kProcFdPathChars = sizeof "/proc/self/fd/" + 3 * sizeof(int);

// Opens the regular file that the O_PATH descriptor reached with the access
// wanted, or returns -1; closes reached.
int reopenRegular(int reached, const struct stat& st, int access) {
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
        char path[kProcFdPathChars];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", reached);
        fd = ::open(path, access | kReopenFlags);
    }
    ::close(reached);
    return fd;
}

}  // namespace

int openExchangeFileForReading(const char* path) {
    const int reached = ::open(path, kReachFlags);
    if (reached < 0)
        return -1;
    struct stat st;
    if (::fstat(reached, &st) != 0) {
        ::close(reached);
        return -1;
    }
    return reopenRegular(reached, st, O_RDONLY);
}

int openExchangeFileForWriting(const char* path) {
    for (int attempt = 0; attempt < kWriteTries; ++attempt) {
        const int reached = ::open(path, kReachFlags | O_NOFOLLOW);
        if (reached >= 0) {
            struct stat st;
            if (::fstat(reached, &st) != 0) {
                ::close(reached);
                return -1;
            }
            if (!S_ISREG(st.st_mode) || st.st_nlink <= 1)
                return reopenRegular(reached, st, O_WRONLY);
            // Other names share this file: writing it would change them too. Only the
            // name here is removed, and a fresh file is made in its place.
            ::close(reached);
            if (::unlink(path) != 0 && errno != ENOENT)
                return -1;
        } else if (errno != ENOENT) {
            return -1;
        }
        const int created = ::open(path, kCreateFlags, kCreateMode);
        if (created >= 0 || errno != EEXIST)
            return created;
        // Something appeared between the look and the creation: look again.
    }
    return -1;
}

bool replaceContentAndClose(int fd, const char* text, std::size_t len) {
    bool ok = ::ftruncate(fd, 0) == 0;
    std::size_t done = 0;
    while (ok && done < len) {
        const ssize_t put = ::write(fd, text + done, len - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(put);
    }
    // Some devices and file systems only report a failed write at close.
    const bool closed = ::close(fd) == 0;
    return ok && closed;
}

void startByteSource(ByteSource& src, int fd) {
    src.fd = fd;
    src.pos = 0;
    src.len = 0;
    src.taken = 0;
    src.ended = fd < 0;
}

bool refillByteSource(ByteSource& src) {
    while (src.pos == src.len) {
        if (src.ended)
            return false;
        const std::size_t room = kMaxExchangeFileBytes - src.taken;
        const ssize_t got = ::read(src.fd, src.buf, room < sizeof src.buf ? room : sizeof src.buf);
        if (got < 0 && errno == EINTR)
            continue;
        src.pos = 0;
        src.len = got > 0 ? static_cast<std::size_t>(got) : 0;
        src.taken += src.len;
        // What lies beyond the cap is never read: the data end there.
        if (got <= 0 || src.taken == kMaxExchangeFileBytes)
            src.ended = true;
    }
    return true;
}
