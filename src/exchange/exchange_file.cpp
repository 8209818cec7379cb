// Exchange files are shared with the web server's user, so anything may stand at
// their paths: only regular files are opened, without blocking and without a
// controlling terminal, and writes never go through a link.
#include "exchange/exchange_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kOpenReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kOpenWriteFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kCreateMode = 0666;  // narrowed by the umask

bool isRegular(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Closes fd unless it is a regular file; returns fd or -1.
int keepRegular(int fd) {
    if (fd >= 0 && !isRegular(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int openExchangeFileForReading(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    // The object may be swapped between the stat and the open; check again.
    return keepRegular(::open(path, kOpenReadFlags));
}

int openExchangeFileForWriting(const char* path) {
    struct stat st;
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return -1;
    return keepRegular(::open(path, kOpenWriteFlags, kCreateMode));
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
    src.ended = fd < 0;
}

bool refillByteSource(ByteSource& src) {
    while (src.pos == src.len) {
        if (src.ended)
            return false;
        const ssize_t got = ::read(src.fd, src.buf, sizeof src.buf);
        if (got < 0 && errno == EINTR)
            continue;
        src.pos = 0;
        src.len = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (got <= 0)
            src.ended = true;
    }
    return true;
}
