// strace attached to a running process, for the tools that watch the daemon's system calls.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace helpers {

// A strace attached to a process: its process id, and the read end of its standard error,
// held open until it ends so that what it says on its way out meets no closed pipe.
struct Strace {
    pid_t pid = -1;
    int err = -1;
};

// Runs strace with options on process pid; returns once strace says it has attached. Not
// attached (pid -1): what strace said instead is on our standard error.
inline Strace attachStrace(pid_t pid, const std::vector<std::string>& options) {
    Strace t;
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return t;
    const std::string target = std::to_string(pid);
    std::vector<const char*> argv{"strace"};
    for (const std::string& o : options)
        argv.push_back(o.c_str());
    for (const char* a : {"-p", target.c_str()})
        argv.push_back(a);
    argv.push_back(nullptr);
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        ::dup2(errPipe[1], 2);
        ::execvp("strace", const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(errPipe[1]);
    std::string said;
    char buf[256];
    ssize_t got;
    while (said.find("attached") == std::string::npos && (got = ::read(errPipe[0], buf, sizeof buf)) > 0)
        said.append(buf, static_cast<std::size_t>(got));
    if (said.find("attached") == std::string::npos) {
        std::fprintf(stderr, "strace did not attach to %d: %s\n", static_cast<int>(pid), said.c_str());
        ::kill(tracer, SIGKILL);
        ::waitpid(tracer, nullptr, 0);
        ::close(errPipe[0]);
        return t;
    }
    t.pid = tracer;
    t.err = errPipe[0];
    return t;
}

// Sends strace sig (0: none, it ends with the traced process) and waits for it to end.
inline void endStrace(Strace& t, int sig) {
    if (t.pid > 0) {
        if (sig != 0)
            ::kill(t.pid, sig);
        ::waitpid(t.pid, nullptr, 0);
    }
    if (t.err >= 0)
        ::close(t.err);
    t = Strace{};
}

}  // namespace helpers
