// vadok-boot-bus SERVER: the I2C bus of the booted board. Starts SERVER (the user-space
// device server, vadok-boot-cuse) with one end of a socket, so that /dev/i2c-1 appears, and
// answers its operations as the MSP at 0x71 would: every read with a frame whose first byte
// counts the reads, every write taken whole. SIGUSR1 holds the next read unanswered, as a
// transfer that does not return; SIGUSR2 answers it, late. On SIGTERM the server is killed
// and its node goes with it.
#include "bus.h"
#include "bus_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t stopAsked = 0;
volatile std::sig_atomic_t holdAsked = 0;

void onStop(int) {
    stopAsked = 1;
}
void onHold(int) {
    holdAsked = 1;
}
void onRelease(int) {
    holdAsked = 0;
}

// The answer to one operation.
void answer(const relay::Request& req, relay::Reply& rep, sim::Bus& bus, sim::BusClient& client, unsigned& reads) {
    switch (req.op) {
        case relay::kOpen:
            client = sim::BusClient{};
            break;
        case relay::kIoctl:
            if (int err = bus.control(client, req.cmd, static_cast<unsigned long>(req.arg)); err < 0) {
                rep.result = -1;
                rep.err = -err;
            }
            break;
        case relay::kRead:
        case relay::kWrite: {
            const bool isRead = req.op == relay::kRead;
            if (!sim::Bus::reachesMsp(client)) {
                rep.result = -1;
                rep.err = EREMOTEIO;
                break;
            }
            const std::size_t n = req.size < relay::kMaxBytes ? req.size : relay::kMaxBytes;
            if (isRead) {
                std::memset(rep.data, 0, n);
                if (n > 0)
                    rep.data[0] = static_cast<unsigned char>(++reads);
                rep.size = static_cast<std::uint32_t>(n);
            }
            rep.result = static_cast<std::int32_t>(n);
            break;
        }
        default:
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vadok-boot-bus SERVER\n");
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onHold;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = onRelease;
    sigaction(SIGUSR2, &sa, nullptr);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
        std::perror("socketpair");
        return 1;
    }
    const pid_t server = fork();
    if (server < 0) {
        std::perror("fork");
        return 1;
    }
    if (server == 0) {
        const int fd = fcntl(sv[1], F_DUPFD, 3);  // without close-on-exec
        const std::string arg = std::to_string(fd);
        execl(argv[1], argv[1], arg.c_str(), static_cast<char*>(nullptr));
        std::perror(argv[1]);
        _exit(127);
    }
    close(sv[1]);

    sim::Bus bus;
    sim::BusClient client;
    unsigned reads = 0;
    static relay::Request req;
    static relay::Reply rep;
    while (!stopAsked) {
        pollfd p{sv[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t got = recv(sv[0], &req, sizeof req, 0);
        if (got <= 0)
            break;
        std::memset(&rep, 0, offsetof(relay::Reply, data));
        answer(req, rep, bus, client, reads);
        if (req.op == relay::kRead && holdAsked) {
            while (holdAsked && !stopAsked)
                poll(nullptr, 0, 100);
        }
        send(sv[0], &rep, offsetof(relay::Reply, data) + rep.size, MSG_NOSIGNAL);
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return 0;
}
