// Names resolved beneath their folder, by openat2(2) where the kernel has it and by a
// walk in user space where it does not (qemu-user, which runs the arm64 suite) or a
// system call filter that does not know it answers ENOSYS.
#include "exchange/folder_lookup.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t kBeneathResolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup
constexpr std::size_t kMaxLinkBytes = 4096;
// openat2 gives EAGAIN for a ".." when a rename or mount anywhere raced with the lookup.
constexpr int kBeneathTries = 3;

// Where a step is: its mount where the kernel tells it (0: not told), and its device.
// Overlayfs gives a file the device of the layer it comes from, not the folder's, so the
// mount decides where it is known.
struct Place {
    std::uint64_t mount;
    dev_t dev;
};

bool samePlace(const Place& a, const Place& b) {
    return a.mount != 0 && b.mount != 0 ? a.mount == b.mount : a.dev == b.dev;
}

// The place and type of a step, without asking its file system for fresh attributes: a
// FUSE server or a network mount that never answers cannot hold the walk up here.
bool lookAt(int fd, Place& place, mode_t& mode) {
    struct statx stx;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MNT_ID, &stx) != 0)
        return false;
    place.mount = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0;
    place.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    mode = stx.stx_mode;
    return true;
}

int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

int openBeneath(int dirFd, const char* name) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = kBeneathResolve;
    for (int attempt = 0; attempt < kBeneathTries; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dirFd, name, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN)
            return fd < 0 && errno == ENOSYS ? openBeneathByWalk(dirFd, name) : static_cast<int>(fd);
    }
    // Renames somewhere on the system kept the kernel from vouching for a "..": the walk
    // holds each folder it passes and needs no such vouching.
    return openBeneathByWalk(dirFd, name);
}

int openBeneathByWalk(int dirFd, const char* name) {
    Place folder{};
    mode_t folderMode = 0;
    if (!lookAt(dirFd, folder, folderMode))
        return -1;
    // The folders from dirFd down to where the walk stands; ".." leaves the last one.
    std::vector<int> below;
    auto closeAll = [&below] {
        for (int fd : below)
            ::close(fd);
        below.clear();
    };
    std::string pending = name;  // what is left to resolve, links spliced in
    std::size_t at = 0;
    int links = 0;
    for (;;) {
        while (at < pending.size() && pending[at] == '/')
            ++at;
        if (at == pending.size()) {
            // The walk ended on a folder: the folder itself, or one below it.
            const int here = ::fcntl(below.empty() ? dirFd : below.back(), F_DUPFD_CLOEXEC, 0);
            closeAll();
            return here;
        }
        const std::size_t end = pending.find('/', at);
        const std::string step = pending.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? pending.size() : end;
        if (step == ".")
            continue;
        if (step == "..") {
            if (below.empty()) {
                closeAll();
                return fail(EXDEV);
            }
            ::close(below.back());
            below.pop_back();
            continue;
        }
        const int from = below.empty() ? dirFd : below.back();
        const int fd = ::openat(from, step.c_str(), kStepFlags);
        if (fd < 0) {
            const int err = errno;
            closeAll();
            return fail(err);
        }
        Place place{};
        mode_t mode = 0;
        const bool seen = lookAt(fd, place, mode);
        if (!seen || !samePlace(place, folder)) {
            const int err = seen ? EXDEV : errno;
            ::close(fd);
            closeAll();
            return fail(err);
        }
        if (S_ISLNK(mode)) {
            char target[kMaxLinkBytes];
            const ssize_t len = ::readlinkat(fd, "", target, sizeof target);
            ::close(fd);
            if (++links > kMaxLinks || len <= 0 || static_cast<std::size_t>(len) == sizeof target) {
                closeAll();
                return fail(len <= 0 ? ENOENT : ELOOP);
            }
            if (target[0] == '/') {
                closeAll();
                return fail(EXDEV);
            }
            // The target is resolved from the folder the link stands in, then the rest.
            pending = std::string(target, static_cast<std::size_t>(len)) + pending.substr(at);
            at = 0;
            continue;
        }
        const bool last = pending.find_first_not_of('/', at) == std::string::npos;
        if (last) {
            closeAll();
            return fd;
        }
        if (!S_ISDIR(mode)) {
            ::close(fd);
            closeAll();
            return fail(ENOTDIR);
        }
        below.push_back(fd);
    }
}
