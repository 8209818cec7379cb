// Process 1's wait: it reaps every orphan of its namespace, until the one child whose end is its own.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace sim {

// Waits until child ends, reaping every other process on the way: child's exit status,
// 128 + the signal that ended it, or 125 when there is nothing left to wait for.
inline int reapUntil(pid_t child) {
    for (;;) {
        int st;
        const pid_t got = wait(&st);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return 125;
        if (got == child)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
}

}  // namespace sim
