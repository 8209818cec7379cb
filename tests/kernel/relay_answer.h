// The MSP model's side of one operation relayed from the user-space I2C device server: an
// open starts a fresh client, an ioctl goes to the adapter's model, and a read or write
// reaches the MSP only at its address (any other is not acknowledged). The MSP's answer is
// clamped to what was asked and put in the reply. Shared by the kernel tier and the boot
// tier's bus, which differ only in what the MSP answers.
#pragma once

#include "bus.h"
#include "bus_relay.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

namespace relay {

// msp(isRead, asked, given) gives the MSP's answer to a read or write that reaches it.
// Returns the transfer for a read or write, nothing for the other operations.
template <typename Msp>
std::optional<sim::Transfer> answer(const Request& req, Reply& rep, const sim::Bus& bus, sim::BusClient& client,
                                    Msp&& msp) {
    switch (req.op) {
        case kOpen:
            client = sim::BusClient{};
            return std::nullopt;
        case kIoctl:
            if (int err = bus.control(client, req.cmd, static_cast<unsigned long>(req.arg)); err < 0) {
                rep.result = -1;
                rep.err = -err;
            }
            return std::nullopt;
        case kRead:
        case kWrite: {
            const bool isRead = req.op == kRead;
            const std::size_t asked = req.size < kMaxBytes ? req.size : kMaxBytes;
            const std::vector<unsigned char> given(req.data, req.data + (isRead ? 0 : asked));
            sim::BusAnswer a{-1, EREMOTEIO, {}};
            if (sim::Bus::reachesMsp(client))
                a = msp(isRead, asked, given);
            sim::Transfer t = sim::Bus::finish(isRead, asked, given, a);
            if (isRead && !t.bytes.empty()) {
                std::memcpy(rep.data, t.bytes.data(), t.bytes.size());
                rep.size = static_cast<std::uint32_t>(t.bytes.size());
            }
            rep.result = static_cast<std::int32_t>(a.result);
            rep.err = a.result < 0 ? a.err : 0;
            return t;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace relay
