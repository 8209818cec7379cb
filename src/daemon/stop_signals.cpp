// Stop signals through a signal descriptor, so that they end the daemon only between passes.
#include "daemon/stop_signals.h"

#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>

namespace {

struct StopSignal {
    int sig;
    bool evenIfIgnored;  // false: a signal ignored at start (nohup, a background job) stays ignored
};

// A blocked signal is queued even when its action is to ignore it, so an ignored
// one must stay out of the set for the descriptor not to see it.
constexpr StopSignal kStopSignals[] = {{SIGTERM, true}, {SIGINT, false}, {SIGHUP, false}};

bool ignoredAtStart(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

int openStopSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const StopSignal& s : kStopSignals)
        if (s.evenIfIgnored || !ignoredAtStart(s.sig))
            ::sigaddset(&set, s.sig);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        std::perror("sigprocmask");
        return -1;
    }
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        std::perror("signalfd");
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    return fd;
}
