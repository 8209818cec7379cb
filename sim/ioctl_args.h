// An ioctl's argument struct as it travels in the protocol's packets: what the daemon passed,
// and what the kernel copies back to it.
#pragma once

#include "protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace sim {

// The request's argument struct, as the daemon passed it.
template <typename T>
T argument(const Request& req) {
    T value;
    std::memset(&value, 0, sizeof value);
    std::memcpy(&value, req.data, std::min<std::size_t>(req.len, sizeof value));
    return value;
}

// The struct the kernel copies back to the caller.
template <typename T>
void giveBack(Reply& rep, const T& value) {
    std::memcpy(rep.data, &value, sizeof value);
    rep.len = sizeof value;
}

}  // namespace sim
