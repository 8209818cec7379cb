// The runs of a board: started by the launcher, watched until they end, their output relayed.
#include "runs.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "files.h"

namespace sim {

namespace {

// The watcher's poll has no wake-up descriptor, so a flag set by closeOutputReader or
// holdOutputReader is seen when the next pass begins; while a pipe is open, this bounds that
// delay.
constexpr int kPipeTickMs = 20;   // how soon a closed reader of standard output is noticed
constexpr int kReapTickMs = 200;  // a run without pidfd is looked at this often
constexpr int kEndAllWaitMs = 5000;

}  // namespace

Runs::Runs(BoardLock& lock, Launcher launcher) : lock_(lock), launcher_(std::move(launcher)) {}

// The watcher threads use this object, so they must be joined before its members go.
Runs::~Runs() {
    endAll();
}

// The index is taken before the launch because the launcher needs it. add gives the run the same
// index as long as no other start comes in between.
int Runs::start(const StartOptions& options, const std::vector<std::string>& absentNodes, bool echo) {
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(lock_.m);
        index = runs_.size();
    }
    return add(launcher_.start(options, static_cast<int>(index), absentNodes, echo));
}

int Runs::startBeside(pid_t hostPid, bool echo) {
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(lock_.m);
        index = runs_.size();
    }
    return add(launcher_.startBeside(hostPid, static_cast<int>(index), echo));
}

// The state is stored before the watcher starts, and under the lock the watcher takes first, so
// watch finds its run. From here on the watcher owns pidfd and the pipe ends, and closes them.
int Runs::add(const Launched& launched) {
    std::lock_guard<std::mutex> lock(lock_.m);
    State s;
    s.launched = launched;
    s.draining = launched.outPipe >= 0;
    runs_.push_back(s);
    const int run = static_cast<int>(runs_.size()) - 1;
    watchers_.emplace_back([this, run, launched] { watch(run, launched.pidfd, launched.outPipe, launched.errPipe); });
    return run;
}

void Runs::endAll() {
    std::size_t count;
    {
        std::lock_guard<std::mutex> lock(lock_.m);
        // reap sets ended under this same lock, so a pid not marked ended has not been reaped and
        // still belongs to the run. The test for a positive pid matters: kill would take 0 or -1
        // as a whole group of processes.
        for (const State& s : runs_)
            if (!s.ended && s.launched.pid > 0)
                kill(s.launched.pid, SIGKILL);
        count = runs_.size();
    }
    // Done without the lock, which the watchers need to record the end.
    for (std::size_t i = 0; i < count; ++i)
        waitExit(static_cast<int>(i), kEndAllWaitMs);
    for (auto& t : watchers_)
        t.join();
    watchers_.clear();
}

// Whether the run's process has ended; records its status.
bool Runs::reap(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    State& s = runs_[static_cast<std::size_t>(run)];
    int st;
    if (s.launched.pid <= 0 || waitpid(s.launched.pid, &st, WNOHANG) != s.launched.pid)
        return false;
    s.ended = true;
    // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
    s.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    lock_.changed.notify_all();
    return true;
}

// Until the run has ended and every writer of its pipes has gone.
void Runs::watch(int run, int pidfd, int outFd, int errFd) {
    std::string paths[2];
    {
        std::lock_guard<std::mutex> lock(lock_.m);
        paths[0] = runs_[static_cast<std::size_t>(run)].launched.out;
        paths[1] = runs_[static_cast<std::size_t>(run)].launched.err;
    }
    int fds[2] = {outFd, errFd};
    bool ended = false;
    // The end of the process is not enough: a child that inherited a pipe may still write to it.
    while (!ended || fds[0] >= 0 || fds[1] >= 0) {
        bool held[2];
        {
            std::lock_guard<std::mutex> lock(lock_.m);
            State& s = runs_[static_cast<std::size_t>(run)];
            if (fds[0] >= 0 && s.closeOut) {
                close(fds[0]);
                fds[0] = -1;
                s.outClosed = true;
            }
            held[0] = s.held[0];
            held[1] = s.held[1];
            ++s.watchPasses;
            lock_.changed.notify_all();
        }
        // poll skips negative descriptors. That keeps an ended run's pidfd, which stays readable,
        // from waking every pass, and leaves a held pipe unread while the slots keep their places.
        pollfd p[3] = {
            {ended ? -1 : pidfd, POLLIN, 0}, {held[0] ? -1 : fds[0], POLLIN, 0}, {held[1] ? -1 : fds[1], POLLIN, 0}};
        const bool piped = fds[0] >= 0 || fds[1] >= 0;
        if (poll(p, 3, piped ? kPipeTickMs : kReapTickMs) < 0 && errno != EINTR)
            break;
        if (!ended && (p[0].revents != 0 || pidfd < 0))
            ended = reap(run);
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i + 1].revents == 0)
                continue;
            char buf[4096];
            const ssize_t got = read(fds[i], buf, sizeof buf);
            if (got <= 0) {
                close(fds[i]);
                fds[i] = -1;
                continue;
            }
            std::lock_guard<std::mutex> lock(lock_.m);
            // The temporary stream is flushed and closed at the end of this statement, still under
            // the lock, so outLocked and errLocked find the whole chunk.
            std::ofstream(paths[i], std::ios::app | std::ios::binary).write(buf, got);
            lock_.changed.notify_all();
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    if (pidfd >= 0)
        close(pidfd);
    std::lock_guard<std::mutex> lock(lock_.m);
    runs_[static_cast<std::size_t>(run)].draining = false;
    lock_.changed.notify_all();
}

// s stays valid while the wait lets go of the lock, since adding to the end of a deque moves no
// element. Without pipes draining is false and the wait ends at once.
void Runs::closeOutputReader(int run) {
    std::unique_lock<std::mutex> lock(lock_.m);
    State& s = runs_.at(static_cast<std::size_t>(run));
    s.closeOut = true;
    lock_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.outClosed || !s.draining; });
}

void Runs::holdOutputReader(int run, int fd, bool held) {
    if (fd != 1 && fd != 2)
        throw std::invalid_argument("board: holdOutputReader takes 1 or 2");
    std::unique_lock<std::mutex> lock(lock_.m);
    State& s = runs_.at(static_cast<std::size_t>(run));
    s.held[fd - 1] = held;
    // Once the watcher has begun a pass that knows it, no read of it is under way.
    const unsigned seen = s.watchPasses;
    // With seen at 5, the pass under way may still use the old flag; pass 6 copies the new one,
    // and a count of 7 shows that pass 6 is over.
    lock_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.watchPasses >= seen + 2 || !s.draining; });
}

int Runs::waitExit(int run, int timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_.m);
    if (!lock_.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return endedLocked(run); }))
        return -1;
    return statusLocked(run);
}

// An index with no run yet counts as not ended, so waitExit waits for it until its timeout instead
// of throwing.
bool Runs::endedLocked(int run) const {
    if (!existsLocked(run))
        return false;
    const State& s = runs_[static_cast<std::size_t>(run)];
    return s.ended && !s.draining;
}

std::string Runs::outLocked(int run) const {
    return helpers::slurp(runs_.at(static_cast<std::size_t>(run)).launched.out);
}

std::string Runs::errLocked(int run) const {
    return helpers::slurp(runs_.at(static_cast<std::size_t>(run)).launched.err);
}

}  // namespace sim
