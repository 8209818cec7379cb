// LD_PRELOAD stand-in for the board's platform: the gpiod_* calls, the I2C bus device and the
// daemon's sleeps and waits are forwarded to the board process named by VADOK_SIM_SOCKET.
// Everything else (files, stat, unlink, /proc) stays the real operating system.
#include "protocol.h"

#include <gpiod.h>

#include <dlfcn.h>
#include <stddef.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

struct gpiod_chip {
    int open;
};

struct gpiod_line {
    unsigned int offset;
    int event_fd;
};

namespace {

constexpr const char* kBusPath = "/dev/i2c-1";
constexpr int kBoardFdFloor = 500;   // keep our socket out of the daemon's descriptor numbers
constexpr unsigned kLines = 64;

int board_fd = -1;
int bus_fd = -1;
int pending_interrupt = 0;           // errno of an Interrupt that arrived outside a wait
gpiod_chip the_chip;
gpiod_line lines[kLines];

using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using open_fn = int (*)(const char*, int, ...);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using poll_fn = int (*)(struct pollfd*, nfds_t, int);

template <typename F>
F next(const char* name)
{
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

ssize_t real_read(int fd, void* buf, size_t n) { static auto f = next<read_fn>("read"); return f(fd, buf, n); }
ssize_t real_write(int fd, const void* buf, size_t n) { static auto f = next<write_fn>("write"); return f(fd, buf, n); }
int real_close(int fd) { static auto f = next<close_fn>("close"); return f(fd); }
int real_poll(struct pollfd* p, nfds_t n, int t) { static auto f = next<poll_fn>("poll"); return f(p, n, t); }
int real_open(const char* path, int flags, mode_t mode) { static auto f = next<open_fn>("open"); return f(path, flags, mode); }

[[noreturn]] void board_lost()
{
    const char msg[] = "vadok board simulator: the board went away\n";
    real_write(2, msg, sizeof msg - 1);
    _exit(71);
}

// Receives one reply; an Interrupt that overtakes it is kept for the next wait.
void receive(sim::Reply& rep, std::uint32_t op, int* fd_out)
{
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
        if (rep.op == sim::kInterrupt) {
            pending_interrupt = rep.err ? rep.err : EINTR;
            continue;
        }
        if (rep.op != op)
            board_lost();
        return;
    }
}

// Takes the board's Interrupt that made a wait return.
void take_interrupt()
{
    sim::Reply rep;
    ssize_t got;
    while ((got = recv(board_fd, &rep, sizeof rep, 0)) < 0 && errno == EINTR) {
    }
    if (got <= 0)
        board_lost();
    if (rep.op == sim::kInterrupt)
        pending_interrupt = rep.err ? rep.err : EINTR;
}

sim::Reply call(sim::Request& req, int* fd_out = nullptr)
{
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

sim::Request request(std::uint32_t op, int line = -1)
{
    sim::Request req;
    memset(&req, 0, offsetof(sim::Request, data));
    req.op = op;
    req.line = line;
    return req;
}

void set_text(sim::Request& req, const char* text)
{
    if (text)
        snprintf(req.text, sizeof req.text, "%s", text);
}

// Result of a call that returns 0 or -1 with errno.
int status_of(const sim::Reply& rep)
{
    if (rep.result < 0) {
        errno = rep.err;
        return -1;
    }
    return static_cast<int>(rep.result);
}

__attribute__((constructor)) void connect_board()
{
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
    for (unsigned i = 0; i < kLines; ++i)
        lines[i] = gpiod_line{i, -1};
    sim::Request req = request(sim::kHello);
    req.a = getpid();
    set_text(req, getenv("VADOK_SIM_RUN"));
    call(req);
}

bool is_bus_path(const char* path) { return path && strcmp(path, kBusPath) == 0; }

int open_bus(const char* path, int flags)
{
    sim::Request req = request(sim::kBusOpen);
    set_text(req, path);
    req.a = flags;
    sim::Reply rep = call(req);
    if (rep.result < 0) {
        errno = rep.err;
        return -1;
    }
    // A real descriptor number stands for the bus, so close() and the numbering stay true.
    bus_fd = real_open("/dev/null", O_RDWR, 0);
    return bus_fd;
}

int open_any(const char* path, int flags, mode_t mode)
{
    if (is_bus_path(path))
        return open_bus(path, flags);
    return real_open(path, flags, mode);
}

}  // namespace

extern "C" {

// ---- GPIO chip ----

struct gpiod_chip* gpiod_chip_open(const char* path)
{
    sim::Request req = request(sim::kChipOpen);
    set_text(req, path);
    if (status_of(call(req)) < 0)
        return nullptr;
    the_chip.open = 1;
    return &the_chip;
}

void gpiod_chip_close(struct gpiod_chip* chip)
{
    sim::Request req = request(sim::kChipClose);
    call(req);
    for (auto& l : lines)
        if (l.event_fd >= 0) {
            real_close(l.event_fd);
            l.event_fd = -1;
        }
    if (chip)
        chip->open = 0;
}

struct gpiod_line* gpiod_chip_get_line(struct gpiod_chip*, unsigned int offset)
{
    sim::Request req = request(sim::kGetLine, static_cast<int>(offset));
    if (status_of(call(req)) < 0 || offset >= kLines)
        return nullptr;
    return &lines[offset];
}

unsigned int gpiod_line_offset(struct gpiod_line* line) { return line->offset; }

int gpiod_line_request_output(struct gpiod_line* line, const char* consumer, int default_val)
{
    sim::Request req = request(sim::kRequestOutput, static_cast<int>(line->offset));
    set_text(req, consumer);
    req.a = default_val;
    return status_of(call(req));
}

int gpiod_line_request(struct gpiod_line* line, const struct gpiod_line_request_config* config,
                       int default_val)
{
    sim::Request req = request(sim::kRequestEvents, static_cast<int>(line->offset));
    set_text(req, config->consumer);
    req.a = config->request_type;
    req.b = config->flags;
    req.c = default_val;
    int fd = -1;
    sim::Reply rep = call(req, &fd);
    if (rep.result >= 0)
        line->event_fd = fd;
    else if (fd >= 0)
        real_close(fd);
    return status_of(rep);
}

int gpiod_line_get_value(struct gpiod_line* line)
{
    sim::Request req = request(sim::kGetValue, static_cast<int>(line->offset));
    return status_of(call(req));
}

int gpiod_line_set_value(struct gpiod_line* line, int value)
{
    sim::Request req = request(sim::kSetValue, static_cast<int>(line->offset));
    req.a = value;
    return status_of(call(req));
}

int gpiod_line_event_get_fd(struct gpiod_line* line)
{
    sim::Request req = request(sim::kEventGetFd, static_cast<int>(line->offset));
    req.a = line->event_fd;
    call(req);
    if (line->event_fd < 0)
        errno = EPERM;
    return line->event_fd;
}

int gpiod_line_event_read(struct gpiod_line* line, struct gpiod_line_event* event)
{
    int result = -1;
    sim::EdgeRecord rec;
    if (line->event_fd >= 0 && real_read(line->event_fd, &rec, sizeof rec) == sizeof rec) {
        event->ts.tv_sec = rec.sec;
        event->ts.tv_nsec = rec.nsec;
        event->event_type = rec.type;
        result = 0;
    }
    sim::Request req = request(sim::kEventRead, static_cast<int>(line->offset));
    req.a = result;
    sim::Reply rep = call(req);
    if (result == 0 && rep.result < 0)   // a read made to fail on demand
        result = -1;
    if (result < 0)
        errno = rep.err ? rep.err : EIO;
    return result;
}

// ---- the I2C bus device ----

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_any(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_any(path, flags, mode);
}

int __open_2(const char* path, int flags) { return open_any(path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_any(path, flags, 0); }

int ioctl(int fd, unsigned long request_code, ...)
{
    va_list ap;
    va_start(ap, request_code);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fd >= 0 && fd == bus_fd) {
        sim::Request req = request(sim::kBusIoctl);
        req.a = static_cast<std::int64_t>(request_code);
        req.b = reinterpret_cast<std::intptr_t>(arg);
        return status_of(call(req));
    }
    static auto real = next<ioctl_fn>("ioctl");
    return real(fd, request_code, arg);
}

ssize_t read(int fd, void* buf, size_t n)
{
    if (fd < 0 || fd != bus_fd)
        return real_read(fd, buf, n);
    sim::Request req = request(sim::kBusRead);
    req.a = static_cast<std::int64_t>(n);
    sim::Reply rep = call(req);
    if (rep.result < 0) {
        errno = rep.err;
        return -1;
    }
    std::size_t got = static_cast<std::size_t>(rep.result);
    if (got > n)
        got = n;
    memcpy(buf, rep.data, got);
    return static_cast<ssize_t>(got);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t)
{
    return read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    if (fd < 0 || fd != bus_fd)
        return real_write(fd, buf, n);
    sim::Request req = request(sim::kBusWrite);
    req.a = static_cast<std::int64_t>(n);
    req.len = static_cast<std::uint32_t>(n < sim::kMaxData ? n : sim::kMaxData);
    memcpy(req.data, buf, req.len);
    sim::Reply rep = call(req);
    if (rep.result < 0) {
        errno = rep.err;
        return -1;
    }
    return static_cast<ssize_t>(rep.result);
}

int close(int fd)
{
    if (fd >= 0 && fd == bus_fd) {
        sim::Request req = request(sim::kBusClose);
        call(req);
        bus_fd = -1;
    }
    return real_close(fd);
}

// ---- time: sleeps and waits are seen by the board, which decides how long they really take ----

int usleep(useconds_t us)
{
    sim::Request req = request(sim::kSleep);
    req.a = us;
    sim::Reply rep = call(req);
    if (rep.a > 0) {
        timespec ts{static_cast<time_t>(rep.a / 1000000), static_cast<long>(rep.a % 1000000) * 1000};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    if (nfds == 0 || nfds > 8)
        return real_poll(fds, nfds, timeout);
    sim::Request req = request(sim::kPollEnter);
    req.a = static_cast<std::int64_t>(nfds);
    req.b = timeout;
    sim::Reply rep = call(req);
    int result;
    int err = 0;
    if (rep.result < 0 || pending_interrupt) {
        err = pending_interrupt ? pending_interrupt : rep.err;
        pending_interrupt = 0;
        result = -1;
    } else {
        // The board's socket joins the wait so that the board can end it (a failed wait).
        struct pollfd all[9];
        memcpy(all, fds, nfds * sizeof *fds);
        all[nfds] = {board_fd, POLLIN, 0};
        result = real_poll(all, nfds + 1, static_cast<int>(rep.a));
        if (result < 0) {
            err = errno;
        } else {
            memcpy(fds, all, nfds * sizeof *fds);
            if (all[nfds].revents) {
                --result;
                take_interrupt();
            }
        }
    }
    if (pending_interrupt) {
        err = pending_interrupt;
        pending_interrupt = 0;
        result = -1;
    }
    sim::Request done = request(sim::kPollExit);
    done.a = result;
    for (nfds_t i = 0; i < nfds && i < 3; ++i)
        done.b |= static_cast<std::int64_t>(result > 0 ? fds[i].revents & 0xffff : 0) << (16 * i);
    call(done);
    if (result < 0)
        errno = err;
    return result;
}

}  // extern "C"
