// Waiting for a condition that something else makes true, looking every pollMs.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace helpers {

// Whether cond() held within timeoutMs.
inline bool eventually(const std::function<bool()>& cond, int timeoutMs, int pollMs = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

}  // namespace helpers
