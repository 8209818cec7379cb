// The board's event queues as the daemon's side of the protocol meets them: a client speaks
// to the server as the preload does, requests line 4 for rising edges through either
// interface, lets more edges arrive than the queue holds, and reads what is left. A full v1
// queue drops the newest event; a full v2 queue drops the oldest.
#include "bus.h"
#include "chip.h"
#include "failures.h"
#include "record.h"
#include "server.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned kLine = 4;
constexpr std::size_t kEdges = sim::kEventQueueDepth + 4;

class Queue : public ::testing::Test {
protected:
    std::string dir;
    sim::BoardLock lock;
    sim::Chip chip;
    sim::Bus bus;
    sim::Failures failures;
    sim::Record record;
    sim::Hooks hooks;
    std::unique_ptr<sim::Server> server;
    int client = -1;

    void SetUp() override {
        char templ[] = "/tmp/vadok-queue-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        server = std::make_unique<sim::Server>(dir + "/board.sock", lock, chip, bus, failures, record, hooks);
        client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/board.sock", dir.c_str());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        sim::Request hello = request(sim::kHello);
        hello.hello.pid = 1;
        std::snprintf(hello.text, sizeof hello.text, "0");
        call(hello);
    }

    void TearDown() override {
        if (client >= 0)
            ::close(client);
        server->shutDown();
        ::unlink((dir + "/board.sock").c_str());
        ::rmdir(dir.c_str());
    }

    static sim::Request request(sim::Op op) {
        sim::Request req;
        std::memset(&req, 0, offsetof(sim::Request, data));
        req.op = op;
        return req;
    }

    // One request and its reply; a descriptor handed over with it goes to passed.
    sim::Reply call(sim::Request& req, int* passed = nullptr) {
        EXPECT_GE(::send(client, &req, offsetof(sim::Request, data) + req.len, 0), 0);
        sim::Reply rep;
        char control[CMSG_SPACE(sizeof(int))];
        iovec iov{&rep, sizeof rep};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        EXPECT_GT(::recvmsg(client, &msg, MSG_CMSG_CLOEXEC), 0);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && passed)
                std::memcpy(passed, CMSG_DATA(c), sizeof *passed);
        return rep;
    }

    // The chip's descriptor, then a request of line 4 made on it with that ioctl and struct.
    template <typename T>
    int requestLine(unsigned long code, const T& arg) {
        sim::Request attach = request(sim::kAttach);
        attach.attach.kind = sim::kChipFd;
        const std::int64_t chipFd = call(attach).descriptor;
        sim::Request req = request(sim::kIoctl);
        req.ioctl.descriptor = chipFd;
        req.ioctl.request = static_cast<std::int64_t>(code);
        std::memcpy(req.data, &arg, sizeof arg);
        req.len = sizeof arg;
        int fd = -1;
        const sim::Reply rep = call(req, &fd);
        EXPECT_EQ(rep.result, 0);
        return fd;
    }

    // kEdges rising edges on the line; the time just before the first edge that finds the
    // queue full.
    std::uint64_t edges() {
        std::uint64_t beforeOverflow = 0;
        for (std::size_t i = 0; i < kEdges; ++i) {
            if (i == sim::kEventQueueDepth)
                beforeOverflow = sim::clockNs(false);
            std::lock_guard<std::mutex> guard(lock.m);
            server->deliverLocked(chip.setLevel(kLine, 1));
            server->deliverLocked(chip.setLevel(kLine, 0));
        }
        return beforeOverflow;
    }

    template <typename Record>
    static std::vector<Record> drain(int fd) {
        std::vector<Record> out;
        Record r;
        while (::recv(fd, &r, sizeof r, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof r))
            out.push_back(r);
        return out;
    }
};

TEST_F(Queue, full_v1_queue_drops_the_newest_event) {
    gpioevent_request req;
    std::memset(&req, 0, sizeof req);
    req.lineoffset = kLine;
    req.handleflags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN;
    req.eventflags = GPIOEVENT_REQUEST_RISING_EDGE;
    const int fd = requestLine(GPIO_GET_LINEEVENT_IOCTL, req);
    ASSERT_GE(fd, 0);
    const std::uint64_t beforeOverflow = edges();
    const std::vector<gpioevent_data> kept = drain<gpioevent_data>(fd);
    ASSERT_EQ(kept.size(), sim::kEventQueueDepth);
    for (const gpioevent_data& e : kept)
        EXPECT_LT(e.timestamp, beforeOverflow) << "an event after the queue filled was kept";
    std::lock_guard<std::mutex> guard(lock.m);
    EXPECT_EQ(server->droppedLocked(), static_cast<int>(kEdges - sim::kEventQueueDepth));
    ::close(fd);
}

TEST_F(Queue, full_v2_queue_drops_the_oldest_event) {
    gpio_v2_line_request req;
    std::memset(&req, 0, sizeof req);
    req.offsets[0] = kLine;
    req.num_lines = 1;
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    const int fd = requestLine(GPIO_V2_GET_LINE_IOCTL, req);
    ASSERT_GE(fd, 0);
    edges();
    const std::vector<gpio_v2_line_event> kept = drain<gpio_v2_line_event>(fd);
    ASSERT_EQ(kept.size(), sim::kEventQueueDepth);
    // The last 16 of the 20 edges, in order.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].seqno, kEdges - sim::kEventQueueDepth + 1 + i);
        EXPECT_EQ(kept[i].line_seqno, kept[i].seqno);
        EXPECT_EQ(kept[i].offset, kLine);
    }
    std::lock_guard<std::mutex> guard(lock.m);
    EXPECT_EQ(server->droppedLocked(), static_cast<int>(kEdges - sim::kEventQueueDepth));
    ::close(fd);
}

}  // namespace
