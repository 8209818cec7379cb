// vadok-service-board: the simulated board for a daemon that something else starts, such as
// the service manager inside a container.
//   vadok-service-board LINK
// Makes LINK a symbolic link to the board's socket, open to every user, so any daemon that
// has the preload library and VADOK_SIM_SOCKET=LINK joins this board. The MSP answers every
// read with a status frame whose first byte counts the frames, takes every write, and raises
// line 4 every 200 ms. Standard output gets one flushed line per event the caller waits for:
//   ready
//   frame N                 the N-th status frame was read (N = 1, 2, 3, ... then every 10th)
//   set_value LINE VALUE    the daemon set a line
//   call TEXT               a line request or the bus address, as it arrives, before its answer
//   level 17 VALUE          line 17's level at the start, then whenever a 200 ms tick finds
//                           it changed
// SIGUSR1 holds the next status read unanswered, as a transfer that never returns.
// SIGUSR2 hangs up the trigger lines' descriptors, as the chip's going away does to the
// daemon that holds them; a daemon started later gets its lines as before.
// SIGHUP makes the board quiet: the daemon's sleeps take their real time (the pulse its
// 2 s) and line 4 no longer rises, so the daemon's passes are its 1000 ms waits; a second
// SIGHUP makes it busy again (the default). Prints "quiet" or "busy".
// SIGRTMIN raises line 22 with the next bus read failing, SIGRTMIN+1 line 27 with the next
// bus write failing: on a quiet board, a read-back or a download whose first table meets a
// bus failure. Prints "readback" or "download".
// SIGWINCH makes the board slow: real sleeps, and line 4 rises once a second by the clock, so
// that each pass is a heartbeat after a wait of nearly the whole 1000 ms; a second SIGWINCH
// makes it busy again. Prints "slow" or "busy".
// Runs until SIGTERM or SIGINT.
#include "board.h"
#include "wiring.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using board::kDownloadLine;
using board::kHeartbeatLine;
using board::kPulseLine;
using board::kReadBackLine;
using board::kTriggerLines;
constexpr long kTickNs = 200L * 1000 * 1000;
constexpr std::size_t kStatusBytes = 80;
constexpr long kNsPerS = 1000L * 1000 * 1000;

long long monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * kNsPerS + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vadok-service-board LINK\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGUSR1);
    sigaddset(&stop, SIGUSR2);
    sigaddset(&stop, SIGHUP);
    sigaddset(&stop, SIGRTMIN);
    sigaddset(&stop, SIGRTMIN + 1);
    sigaddset(&stop, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    sim::Board board;
    const std::string& socket = board.socketPath();
    // The daemon runs as its own user; connecting needs write permission on the socket.
    if (chmod(socket.c_str(), 0666) < 0) {
        std::perror(socket.c_str());
        return 1;
    }
    // A relative link when the board lives beside it, so the link works wherever the
    // folder is mounted (TMPDIR chooses where the board lives).
    const std::string link = argv[1];
    const std::string folder = link.substr(0, link.rfind('/') + 1);
    std::string target = socket;
    if (!folder.empty() && socket.compare(0, folder.size(), folder) == 0)
        target = socket.substr(folder.size());
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) < 0) {
        std::perror(link.c_str());
        return 1;
    }

    unsigned frames = 0;
    board.onRead = [&frames](std::size_t asked) {
        std::vector<unsigned char> bytes(asked, 0);
        if (asked == kStatusBytes) {
            ++frames;
            bytes[0] = static_cast<unsigned char>(frames);
            if (frames <= 3 || frames % 10 == 0) {
                std::printf("frame %u\n", frames);
                std::fflush(stdout);
            }
        }
        return sim::BusAnswer{static_cast<long>(asked), 0, bytes};
    };
    board.onWrite = [](const std::vector<unsigned char>& bytes) {
        return sim::BusAnswer{static_cast<long>(bytes.size()), 0, {}};
    };
    board.onSetValue = [](unsigned line, int value) {
        std::printf("set_value %u %d\n", line, value);
        std::fflush(stdout);
    };
    board.onCall = [](const std::string& text) {
        if (text.compare(0, 12, "line_handle ") == 0 || text.compare(0, 11, "line_event ") == 0 ||
            text.compare(0, 10, "i2c_slave ") == 0) {
            std::printf("call %s\n", text.c_str());
            std::fflush(stdout);
        }
    };
    std::printf("ready\n");
    std::fflush(stdout);

    bool quiet = false;
    const timespec tick{0, kTickNs};
    int pulseLevel = board.level(kPulseLine);
    std::printf("level %u %d\n", kPulseLine, pulseLevel);
    std::fflush(stdout);
    bool slow = false;
    long long nextBeatNs = 0;  // slow: when line 4 rises next
    for (;;) {
        timespec wait = tick;
        if (slow) {
            const long long leftNs = nextBeatNs - monotonicNs();
            if (leftNs < kTickNs)
                wait = {0, leftNs > 0 ? leftNs : 0};
        }
        int sig = sigtimedwait(&stop, nullptr, &wait);
        if (sig == SIGTERM || sig == SIGINT)
            break;
        if (sig == SIGUSR1) {
            board.fail("bus_read", -1, sim::kHold, 1);
            continue;
        }
        if (sig == SIGHUP) {
            quiet = !quiet;
            board.realSleeps(quiet);
            std::printf("%s\n", quiet ? "quiet" : "busy");
            std::fflush(stdout);
            continue;
        }
        if (sig == SIGRTMIN || sig == SIGRTMIN + 1) {
            const bool readBack = sig == SIGRTMIN;
            board.fail(readBack ? "bus_read" : "bus_write", -1, EIO, 1);
            board.edge(readBack ? kReadBackLine : kDownloadLine);
            std::printf("%s\n", readBack ? "readback" : "download");
            std::fflush(stdout);
            continue;
        }
        if (sig == SIGWINCH) {
            slow = !slow;
            board.realSleeps(slow);
            nextBeatNs = monotonicNs() + kNsPerS;
            std::printf("%s\n", slow ? "slow" : "busy");
            std::fflush(stdout);
            continue;
        }
        if (sig == SIGUSR2) {
            for (unsigned line : kTriggerLines)
                board.hangUp(line);
            continue;
        }
        const int level = board.level(kPulseLine);
        if (level != pulseLevel) {
            pulseLevel = level;
            std::printf("level %u %d\n", kPulseLine, level);
            std::fflush(stdout);
        }
        if (slow) {
            if (monotonicNs() >= nextBeatNs) {
                board.edge(kHeartbeatLine);
                nextBeatNs += kNsPerS;
            }
        } else if (!quiet) {
            board.edge(kHeartbeatLine);
        }
    }
    unlink(link.c_str());
    return 0;
}
