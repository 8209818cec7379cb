// The daemons a board started, one run each: its process, its end and exit status, and its
// output. A watcher thread per run notices the end at once and, for a run on pipes, drains
// them into the run's files as the bytes arrive. The board's lock guards every run.
#pragma once

#include "board_lock.h"
#include "launcher.h"

#include <sys/types.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Runs {
public:
    Runs(BoardLock& lock, Launcher launcher);
    ~Runs();
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    // Each returns the new run's index. absentNodes: device nodes left out of its /dev;
    // echo: its output goes to our own console instead of its files.
    int start(const StartOptions& options, const std::vector<std::string>& absentNodes, bool echo);
    // One more daemon inside the namespaces of the process hostPid.
    int startBeside(pid_t hostPid, bool echo);
    // Kills the runs still going and waits for their watchers.
    void endAll();

    // With pipes: closes our end of the run's standard output, like a log reader that went
    // away, once the watcher has taken it.
    void closeOutputReader(int run);
    // With pipes: stops reading the run's standard output (fd 1) or error (fd 2), like a
    // log reader that stalls, or reads it again; returns once the watcher knows.
    void holdOutputReader(int run, int fd, bool held);
    // The run's exit status once it has ended and its output has arrived; -1 on timeout.
    int waitExit(int run, int timeoutMs);

    // With the board's lock held.
    bool existsLocked(int run) const { return run >= 0 && static_cast<std::size_t>(run) < runs_.size(); }
    bool endedLocked(int run) const;
    int statusLocked(int run) const { return runs_.at(static_cast<std::size_t>(run)).status; }
    std::string outLocked(int run) const;
    std::string errLocked(int run) const;

private:
    struct State {
        Launched launched;
        int status = -1;  // exit status once ended (128 + signal when a signal ended it)
        bool ended = false;
        bool closeOut = false;   // with pipes: the reader of standard output goes away
        bool outClosed = false;  // ... and has gone
        bool draining = false;   // with pipes: bytes may still be on their way to the files

        bool held[2] = {false, false};  // with pipes: standard output, error not read for now
        unsigned watchPasses = 0;       // how often the watcher has looked at held
    };

    int add(const Launched& launched);
    void watch(int run, int pidfd, int outFd, int errFd);
    bool reap(int run);

    BoardLock& lock_;
    Launcher launcher_;
    std::deque<State> runs_;
    std::vector<std::thread> watchers_;
};

}  // namespace sim
