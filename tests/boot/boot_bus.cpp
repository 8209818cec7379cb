// vadok-boot-bus SERVER [LOG]: the I2C bus of the booted board. Starts SERVER (the user-space
// device server, vadok-boot-cuse) with one end of a socket, so that /dev/i2c-1 appears, and
// answers its operations as the MSP at 0x71 would: every read with a frame of its own (byte i
// of read n is n + 7 i, modulo 256), every write taken whole. Each read and write that
// reaches the MSP is appended to LOG as one line: R or W, the call's result, and the bytes
// that moved in byte-list form ("R 80 1,8,15,..."), the form of the exchange files, so that
// they compare as text. SIGUSR1 holds the next read unanswered, as a transfer that does not
// return; SIGUSR2 answers it, late. While /run/vadok-boot-bus.slow-release exists, each
// close of the device takes half a second (the device server's release waits for the
// answer), so that what a process does just before it closes the bus lasts long enough to
// be seen from outside. On SIGTERM the server is killed and its node goes with it.
#include "bus.h"
#include "bus_relay.h"
#include "relay_answer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kSlowReleaseFlag[] = "/run/vadok-boot-bus.slow-release";
constexpr int kSlowReleaseMs = 500;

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

// The MSP's answer: a read gets the frame of its number, a write is taken whole.
sim::BusAnswer mspAnswer(bool isRead, std::size_t asked, unsigned& reads) {
    if (!isRead)
        return sim::BusAnswer{static_cast<long>(asked), 0, {}};
    ++reads;
    sim::BusAnswer a{static_cast<long>(asked), 0, std::vector<unsigned char>(asked)};
    for (std::size_t i = 0; i < asked; ++i)
        a.bytes[i] = static_cast<unsigned char>(reads + 7 * i);
    return a;
}

void logTransfer(std::FILE* log, const sim::Transfer& t) {
    if (log == nullptr)
        return;
    std::fprintf(log, "%c %ld ", t.dir, t.result);
    for (std::size_t i = 0; i < t.bytes.size(); ++i)
        std::fprintf(log, i == 0 ? "%u" : ",%u", static_cast<unsigned>(t.bytes[i]));
    std::fputc('\n', log);
    std::fflush(log);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: vadok-boot-bus SERVER [LOG]\n");
        return 2;
    }
    std::FILE* log = argc == 3 ? std::fopen(argv[2], "ae") : nullptr;
    if (argc == 3 && log == nullptr) {
        std::perror(argv[2]);
        return 1;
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
        auto msp = [&reads](bool isRead, std::size_t asked, const std::vector<unsigned char>&) {
            return mspAnswer(isRead, asked, reads);
        };
        if (auto t = relay::answer(req, rep, bus, client, msp); t && sim::Bus::reachesMsp(client))
            logTransfer(log, *t);
        if (req.op == relay::kRelease && ::access(kSlowReleaseFlag, F_OK) == 0)
            poll(nullptr, 0, kSlowReleaseMs);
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
