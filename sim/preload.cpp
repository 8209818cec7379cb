// LD_PRELOAD library of the board simulator. The daemon and its libgpiod stay unchanged; only
// these C library calls are taken over and forwarded to the board process named by
// VADOK_SIM_SOCKET:
//   ioctl, read, write and close on the GPIO chip, on the line descriptors the board hands out,
//   and on the I2C bus; poll and usleep, so the board sees every wait and sleep.
// The chip and the bus are character devices bound at their usual paths in the daemon's
// namespace, opened by the real open(). A descriptor is recognised as one of them by its path
// the first time it is used. Line descriptors are sockets; an event descriptor carries the
// kernel's struct gpioevent_data records, written by the board.
#include "protocol.h"

#include <linux/gpio.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kBoardFdFloor = 500;  // keep our socket out of the daemon's descriptor numbers
constexpr int kMaxFds = 1024;       // descriptors the board can stand behind
constexpr nfds_t kStackPollEntries = 16;

struct Known {
    std::int32_t kind;
    std::int64_t id;
};

int board_fd = -1;
Known known[kMaxFds];

using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using poll_fn = int (*)(struct pollfd*, nfds_t, int);

template <typename F>
F next(const char* name) {
    static_assert(sizeof(F) == sizeof(void*), "function pointer size");
    void* sym = dlsym(RTLD_NEXT, name);
    if (!sym) {
        fprintf(stderr, "vadok board simulator: no %s after the preload\n", name);
        _exit(70);
    }
    F f;
    memcpy(&f, &sym, sizeof f);
    return f;
}

ssize_t real_read(int fd, void* buf, size_t n) {
    static auto f = next<read_fn>("read");
    return f(fd, buf, n);
}
ssize_t real_write(int fd, const void* buf, size_t n) {
    static auto f = next<write_fn>("write");
    return f(fd, buf, n);
}
int real_close(int fd) {
    static auto f = next<close_fn>("close");
    return f(fd);
}
int real_poll(struct pollfd* p, nfds_t n, int t) {
    static auto f = next<poll_fn>("poll");
    return f(p, n, t);
}
int real_ioctl(int fd, unsigned long r, void* a) {
    static auto f = next<ioctl_fn>("ioctl");
    return f(fd, r, a);
}

[[noreturn]] void board_lost() {
    const char msg[] = "vadok board simulator: the board went away\n";
    real_write(2, msg, sizeof msg - 1);
    _exit(71);
}

// Receives the reply to a request of that op, with the descriptor passed along, if any.
void receive(sim::Reply& rep, std::uint32_t op, int* fd_out) {
    for (;;) {
        char control[CMSG_SPACE(sizeof(int))];
        iovec iov{&rep, sizeof rep};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got = recvmsg(board_fd, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            board_lost();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int fd;
                memcpy(&fd, CMSG_DATA(c), sizeof fd);
                if (fd_out)
                    *fd_out = fd;
                else
                    real_close(fd);
            }
        if (rep.op != op)
            board_lost();
        return;
    }
}

sim::Reply call(sim::Request& req, int* fd_out = nullptr) {
    int saved = errno;
    if (board_fd < 0)
        board_lost();
    std::size_t size = offsetof(sim::Request, data) + req.len;
    while (send(board_fd, &req, size, MSG_NOSIGNAL) < 0)
        if (errno != EINTR)
            board_lost();
    sim::Reply rep;
    receive(rep, req.op, fd_out);
    errno = saved;
    return rep;
}

sim::Request request(std::uint32_t op) {
    sim::Request req;
    memset(&req, 0, offsetof(sim::Request, data));
    req.op = op;
    return req;
}

// The reply's result as the system call returns it: -1 with errno on failure.
long result_of(const sim::Reply& rep) {
    if (rep.result < 0) {
        errno = rep.err;
        return -1;
    }
    return static_cast<long>(rep.result);
}

__attribute__((constructor)) void connect_board() {
    const char* path = getenv("VADOK_SIM_SOCKET");
    if (!path || !*path) {
        fprintf(stderr, "vadok board simulator: VADOK_SIM_SOCKET is not set\n");
        _exit(70);
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        fprintf(stderr, "vadok board simulator: cannot reach the board at %s\n", path);
        _exit(70);
    }
    board_fd = fcntl(fd, F_DUPFD_CLOEXEC, kBoardFdFloor);
    real_close(fd);
    sim::Request req = request(sim::kHello);
    req.hello.pid = getpid();
    const char* run = getenv("VADOK_SIM_RUN");
    snprintf(req.text, sizeof req.text, "%s", run ? run : "");
    call(req);
}

// The board's descriptor behind fd, if any. A character device at the chip's or the bus's
// path becomes known the first time it is used.
Known* known_fd(int fd) {
    if (fd < 0 || fd >= kMaxFds || fd == board_fd)
        return nullptr;
    if (known[fd].kind != sim::kNoKind)
        return &known[fd];
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode))
        return nullptr;
    char link[32], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return nullptr;
    path[n] = '\0';
    std::int32_t kind = strcmp(path, sim::kChipNode) == 0  ? sim::kChipFd
                        : strcmp(path, sim::kBusNode) == 0 ? sim::kBusFd
                                                           : sim::kNoKind;
    if (kind == sim::kNoKind)
        return nullptr;
    sim::Request req = request(sim::kAttach);
    req.attach.kind = kind;
    sim::Reply rep = call(req);
    known[fd] = Known{kind, rep.descriptor};
    return &known[fd];
}

// Requests the kernel answers for every descriptor alike, before the driver sees them.
bool generic_ioctl(unsigned long request_code) {
    return request_code == FIOCLEX || request_code == FIONCLEX || request_code == FIONBIO || request_code == FIOASYNC;
}

// The struct a line request leaves for the caller holds the new descriptor.
void set_request_fd(unsigned long request_code, void* arg, int fd) {
    if (request_code == GPIO_GET_LINEHANDLE_IOCTL)
        static_cast<gpiohandle_request*>(arg)->fd = fd;
    else if (request_code == GPIO_GET_LINEEVENT_IOCTL)
        static_cast<gpioevent_request*>(arg)->fd = fd;
}

// A line-event descriptor's read: as many whole records as fit, waiting only for the first
// as the descriptor's mode says. The board then checks and logs it.
ssize_t read_events(int fd, const Known& k, void* buf, size_t n) {
    constexpr size_t kRecord = sizeof(gpioevent_data);
    size_t records = 0;
    int err = 0;
    bool ended = false;
    if (n >= kRecord) {
        ssize_t got = real_read(fd, buf, kRecord);
        if (got == static_cast<ssize_t>(kRecord))
            records = 1;
        else if (got < 0)
            err = errno;
        else
            ended = true;
        while (records > 0 && (records + 1) * kRecord <= n &&
               recv(fd, static_cast<char*>(buf) + records * kRecord, kRecord, MSG_DONTWAIT) ==
                   static_cast<ssize_t>(kRecord))
            ++records;
    }
    sim::Request req = request(sim::kRead);
    req.read.descriptor = k.id;
    req.read.asked = static_cast<std::int64_t>(n);
    req.read.records = static_cast<std::int64_t>(records);
    sim::Reply rep = call(req);
    if (rep.result < 0 || records > 0 || ended)
        return result_of(rep);
    errno = err;
    return -1;
}

// What the kernel's line descriptors report to a wait, from what their sockets report.
short kernel_revents(const Known& k, short events, short revents) {
    if (k.kind == sim::kLineEventFd) {
        // The chip or the line went away.
        if (revents & (POLLHUP | POLLERR))
            return POLLHUP | POLLERR;
        return static_cast<short>(revents & events & (POLLIN | POLLRDNORM));
    }
    // A line handle has no wait of its own: always ready.
    return static_cast<short>(events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request_code, ...) {
    va_list ap;
    va_start(ap, request_code);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Known* k = known_fd(fd);
    if (!k || generic_ioctl(request_code))
        return real_ioctl(fd, request_code, arg);
    sim::Request req = request(sim::kIoctl);
    req.ioctl.descriptor = k->id;
    req.ioctl.request = static_cast<std::int64_t>(request_code);
    req.ioctl.argument = reinterpret_cast<std::intptr_t>(arg);
    const size_t size = _IOC_SIZE(request_code);
    const bool gpio = k->kind != sim::kBusFd;
    if (gpio && arg && (_IOC_DIR(request_code) & _IOC_WRITE) && size <= sim::kMaxData) {
        memcpy(req.data, arg, size);
        req.len = static_cast<std::uint32_t>(size);
    }
    int passed = -1;
    sim::Reply rep = call(req, &passed);
    if (rep.result < 0) {
        if (passed >= 0)
            real_close(passed);
        errno = rep.err;
        return -1;
    }
    if (gpio && arg && (_IOC_DIR(request_code) & _IOC_READ) && rep.len == size)
        memcpy(arg, rep.data, size);
    if (passed >= 0) {
        if (passed < kMaxFds)
            known[passed] = Known{request_code == GPIO_GET_LINEHANDLE_IOCTL ? sim::kLineHandleFd : sim::kLineEventFd,
                                  rep.descriptor};
        set_request_fd(request_code, arg, passed);
    }
    return static_cast<int>(rep.result);
}

ssize_t read(int fd, void* buf, size_t n) {
    Known* k = known_fd(fd);
    if (!k)
        return real_read(fd, buf, n);
    if (k->kind == sim::kLineEventFd)
        return read_events(fd, *k, buf, n);
    sim::Request req = request(sim::kRead);
    req.read.descriptor = k->id;
    req.read.asked = static_cast<std::int64_t>(n);
    sim::Reply rep = call(req);
    long got = result_of(rep);
    if (got > 0) {
        size_t copied = static_cast<size_t>(got) < n ? static_cast<size_t>(got) : n;
        memcpy(buf, rep.data, copied < rep.len ? copied : rep.len);
    }
    return got;
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t) {
    return read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
    Known* k = known_fd(fd);
    if (!k)
        return real_write(fd, buf, n);
    sim::Request req = request(sim::kWrite);
    req.write.descriptor = k->id;
    req.write.given = static_cast<std::int64_t>(n);
    req.len = static_cast<std::uint32_t>(n < sim::kMaxData ? n : sim::kMaxData);
    memcpy(req.data, buf, req.len);
    return result_of(call(req));
}

int close(int fd) {
    if (fd >= 0 && fd < kMaxFds && known[fd].kind != sim::kNoKind) {
        sim::Request req = request(sim::kClose);
        req.close.descriptor = known[fd].id;
        call(req);
        known[fd] = Known{sim::kNoKind, 0};
    }
    return real_close(fd);
}

// ---- time: sleeps and waits are seen by the board, which decides how long they really take ----

int usleep(useconds_t us) {
    sim::Request req = request(sim::kSleep);
    req.sleep.us = us;
    sim::Reply rep = call(req);
    if (rep.sleepUs > 0) {
        timespec ts{static_cast<time_t>(rep.sleepUs / 1000000), static_cast<long>(rep.sleepUs % 1000000) * 1000};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    if (nfds == 0)
        return real_poll(fds, nfds, timeout);
    sim::Request req = request(sim::kPollEnter);
    req.pollEnter.entries = static_cast<std::int64_t>(nfds);
    req.pollEnter.timeoutMs = timeout;
    sim::Reply rep = call(req);
    int result;
    int err = 0;
    if (rep.result < 0) {
        err = rep.err;
        result = -1;
    } else {
        struct pollfd local[kStackPollEntries];
        struct pollfd* all =
            nfds <= kStackPollEntries ? local : static_cast<struct pollfd*>(malloc(nfds * sizeof *fds));
        if (!all)
            board_lost();
        memcpy(all, fds, nfds * sizeof *fds);
        int wait_ms = static_cast<int>(rep.waitMs);
        for (nfds_t i = 0; i < nfds; ++i) {
            const std::int32_t kind = fds[i].fd >= 0 && fds[i].fd < kMaxFds ? known[fds[i].fd].kind : sim::kNoKind;
            // The chip reports nothing to a wait (line info is not watched here); a line
            // handle is always ready.
            if (kind == sim::kChipFd)
                all[i].fd = -1;
            if (kind == sim::kLineHandleFd && fds[i].events)
                wait_ms = 0;
        }
        result = real_poll(all, nfds, wait_ms);
        if (result < 0) {
            err = errno;
        } else {
            result = 0;
            for (nfds_t i = 0; i < nfds; ++i) {
                short revents = all[i].revents;
                const int fd = fds[i].fd;
                if (fd >= 0 && fd < kMaxFds &&
                    (known[fd].kind == sim::kLineEventFd || known[fd].kind == sim::kLineHandleFd))
                    revents = kernel_revents(known[fd], fds[i].events, revents);
                fds[i].revents = revents;
                result += revents != 0;
            }
        }
        if (all != local)
            free(all);
    }
    sim::Request done = request(sim::kPollExit);
    done.pollExit.result = result;
    for (nfds_t i = 0; i < nfds && i < 3; ++i)
        done.pollExit.revents |= static_cast<std::int64_t>(result > 0 ? fds[i].revents & 0xffff : 0) << (16 * i);
    call(done);
    if (result < 0)
        errno = err;
    return result;
}

}  // extern "C"
