// vadok-i2c-cuse FD: serves /dev/i2c-1 as a user-space character device (CUSE) and hands
// every open, read, write, ioctl and release to the MSP model at the other end of the
// socket FD, which answers it. Runs in the foreground until killed or until the model's
// end of the socket closes.
#define FUSE_USE_VERSION 31

#include "bus_relay.h"

#include <cuse_lowlevel.h>
#include <fuse_lowlevel.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int modelFd = -1;

// One request to the model and its reply; the server ends when the model is gone.
relay::Reply ask(const relay::Request& req, std::size_t dataBytes) {
    relay::Reply rep;
    std::memset(&rep, 0, sizeof rep);
    std::size_t len = offsetof(relay::Request, data) + dataBytes;
    if (send(modelFd, &req, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len) || recv(modelFd, &rep, sizeof rep, 0) <= 0)
        std::_Exit(0);
    return rep;
}

relay::Request request(relay::Op op) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    relay::Request req;
    std::memset(&req, 0, offsetof(relay::Request, data));
    req.op = op;
    req.seenNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return req;
}

void replyStatus(fuse_req_t fr, const relay::Reply& rep) {
    if (rep.result < 0)
        fuse_reply_err(fr, rep.err);
    else
        fuse_reply_err(fr, 0);
}

void onOpen(fuse_req_t fr, fuse_file_info* fi) {
    relay::Reply rep = ask(request(relay::kOpen), 0);
    if (rep.result < 0)
        fuse_reply_err(fr, rep.err);
    else
        fuse_reply_open(fr, fi);
}

void onRead(fuse_req_t fr, size_t size, off_t, fuse_file_info*) {
    relay::Request req = request(relay::kRead);
    req.size = static_cast<std::uint32_t>(size < relay::kMaxBytes ? size : relay::kMaxBytes);
    relay::Reply rep = ask(req, 0);
    if (rep.result < 0)
        fuse_reply_err(fr, rep.err);
    else
        fuse_reply_buf(fr, reinterpret_cast<const char*>(rep.data), rep.size);
}

void onWrite(fuse_req_t fr, const char* buf, size_t size, off_t, fuse_file_info*) {
    relay::Request req = request(relay::kWrite);
    req.size = static_cast<std::uint32_t>(size < relay::kMaxBytes ? size : relay::kMaxBytes);
    std::memcpy(req.data, buf, req.size);
    relay::Reply rep = ask(req, req.size);
    if (rep.result < 0)
        fuse_reply_err(fr, rep.err);
    else
        fuse_reply_write(fr, static_cast<size_t>(rep.result));
}

// In restricted mode a request without a data direction, such as I2C_SLAVE, brings its
// argument as a value and moves no data.
void onIoctl(fuse_req_t fr, int cmd, void* arg, fuse_file_info*, unsigned flags, const void*, size_t inSize,
             size_t outSize) {
    if ((flags & FUSE_IOCTL_COMPAT) || inSize || outSize) {
        fuse_reply_err(fr, ENOTTY);
        return;
    }
    relay::Request req = request(relay::kIoctl);
    req.cmd = static_cast<std::uint32_t>(cmd);
    req.arg = reinterpret_cast<std::uintptr_t>(arg);
    relay::Reply rep = ask(req, 0);
    if (rep.result < 0)
        fuse_reply_err(fr, rep.err);
    else
        fuse_reply_ioctl(fr, rep.result, nullptr, 0);
}

void onRelease(fuse_req_t fr, fuse_file_info*) {
    replyStatus(fr, ask(request(relay::kRelease), 0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vadok-i2c-cuse SOCKET_FD\n");
        return 2;
    }
    modelFd = std::atoi(argv[1]);
    const char* devInfo[] = {"DEVNAME=i2c-1"};
    cuse_info info{};
    info.dev_info_argc = 1;
    info.dev_info_argv = devInfo;
    cuse_lowlevel_ops ops{};
    ops.open = onOpen;
    ops.read = onRead;
    ops.write = onWrite;
    ops.ioctl = onIoctl;
    ops.release = onRelease;
    char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), nullptr};
    return cuse_lowlevel_main(3, args, &info, &ops, nullptr);
}
