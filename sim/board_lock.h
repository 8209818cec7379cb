// The one lock of a board and the condition that announces every change under it. The
// server, the runs' watchers and the scenario's calls all take it; see sim/README.md for
// what it guards and which hooks run outside it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace sim {

struct BoardLock {
    std::mutex m;
    std::condition_variable changed;
};

}  // namespace sim
