// Exchange files are shared with the web server's user, so anything may stand at
// their paths and be swapped at any moment. A path is opened as it stands, never
// following a symbolic link, without waiting and without taking a terminal, and
// the descriptor itself is checked: only a regular file is read or written. A
// FIFO at the path opens at once and is closed untouched; a device cannot be made
// by the web server's user. Only a reader follows a symbolic link, and only beneath
// the link's own folder: a link that leaves it is a file that cannot be opened, and
// its target is never looked up (a hung mount elsewhere cannot hold the daemon). The
// object reached is first checked without being opened (O_PATH) and only that
// object is opened, through /proc/self/fd: a FIFO or a device renamed into place
// in between is never opened. Writes never go through a symbolic link, nor into a
// file that has other names: that name is replaced by a fresh file.
#include "exchange/exchange_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exchange/folder_lookup.h"

namespace {

constexpr int kReopenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kOpenFlags = O_NOFOLLOW | kReopenFlags;
// Creation makes a new regular file or fails, so nothing else can be opened by it.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | kOpenFlags;
constexpr mode_t kCreateMode = 0666;  // narrowed by the umask
// A path that keeps changing between absent and present while the writer looks
// at it gets this many tries before it counts as one that cannot be opened.
constexpr int kWriteTries = 3;
constexpr std::size_t kProcFdPathChars = sizeof "/proc/self/fd/" + 3 * sizeof(int);

// Opens the regular file that a symbolic link at path reaches beneath the link's
// folder for reading, or returns -1. The lookup starts from the folder itself, never
// from / or a parent: the folder may be a mount of its own.
int openLinkedFileForReading(const char* path) {
    const char* slash = std::strrchr(path, '/');
    char folderPath[PATH_MAX] = ".";
    if (slash != nullptr) {
        const std::size_t len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        if (len >= sizeof folderPath)
            return -1;
        std::memcpy(folderPath, path, len);
        folderPath[len] = '\0';
    }
    const int folder = ::open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return -1;
    const int reached = openBeneath(folder, slash == nullptr ? path : slash + 1);
    ::close(folder);
    if (reached < 0)
        return -1;
    struct stat st;
    int fd = -1;
    if (::fstat(reached, &st) == 0 && S_ISREG(st.st_mode)) {
        char fdPath[kProcFdPathChars];
        std::snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", reached);
        fd = ::open(fdPath, O_RDONLY | kReopenFlags);  // followed: the entry is itself a link
    }
    ::close(reached);
    return fd;
}

}  // namespace

int openExchangeFileForReading(const char* path) {
    const int fd = ::open(path, O_RDONLY | kOpenFlags);
    if (fd < 0)
        return errno == ELOOP ? openLinkedFileForReading(path) : -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return fd;
    ::close(fd);
    return -1;
}

int openExchangeFileForWriting(const char* path) {
    for (int attempt = 0; attempt < kWriteTries; ++attempt) {
        // A symbolic link fails here (ELOOP), a FIFO without a reader too (ENXIO).
        const int fd = ::open(path, O_WRONLY | kOpenFlags);
        if (fd >= 0) {
            struct stat st;
            const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            if (regular && st.st_nlink <= 1)
                return fd;
            ::close(fd);
            if (!regular)
                return -1;
            // Other names share this file: writing it would change them too. Only the
            // name here is removed, and a fresh file is made in its place.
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

int createExchangeFile(const char* path, unsigned mode) {
    return ::open(path, kCreateFlags, static_cast<mode_t>(mode));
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
