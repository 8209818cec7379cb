// Waiting for a condition that something else makes true, looking every step.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace helpers {

// Whether cond() held within timeoutMs.
inline bool eventually(const std::function<bool()>& cond, int timeoutMs,
                       std::chrono::microseconds step = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace helpers
