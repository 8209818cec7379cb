// The I2C bus model: what the kernel's I2C device does with an address and a transaction.
#include "bus.h"

#include <linux/i2c-dev.h>

#include <algorithm>
#include <utility>

namespace sim {

int Bus::control(BusClient& client, unsigned long request, unsigned long arg) const {
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
            // Seven-bit addresses end at 0x7f and ten-bit ones at 0x3ff, so 0x80 is accepted only
            // after I2C_TENBIT has been switched on. Whether a peer sits at the address is not
            // asked here.
            if (arg > 0x3ff || (!client.tenBit && arg > 0x7f))
                return -EINVAL;
            client.address = arg;
            return 0;
        case I2C_TENBIT:
            // An address already set is not checked again. While the flag is on, reachesMsp is
            // false even for 0x71.
            client.tenBit = arg != 0;
            return 0;
        case I2C_PEC:
        case I2C_RETRIES:
        case I2C_TIMEOUT:
            return 0;
        default:
            return -ENOTTY;
    }
}

void Bus::queueRead(std::vector<unsigned char> bytes) {
    // The size is read before the move empties the vector.
    long n = static_cast<long>(bytes.size());
    reads_.push_back(BusAnswer{n, 0, std::move(bytes)});
}

void Bus::queueReadError(int err) {
    reads_.push_back(BusAnswer{-1, err, {}});
}

void Bus::queueWrite(long result, int err) {
    writes_.push_back(BusAnswer{result, err, {}});
}

bool Bus::takeQueued(bool isRead, BusAnswer& answer) {
    auto& queue = isRead ? reads_ : writes_;
    if (queue.empty())
        return false;
    answer = std::move(queue.front());
    queue.pop_front();
    if (isRead && answer.result >= 0)
        answer.result = static_cast<long>(answer.bytes.size());
    return true;
}

BusAnswer Bus::unanswered(bool isRead, std::size_t asked) {
    if (isRead)
        return BusAnswer{-1, EREMOTEIO, {}};
    return BusAnswer{static_cast<long>(asked), 0, {}};
}

Transfer Bus::finish(bool isRead, std::size_t asked, const std::vector<unsigned char>& given, BusAnswer& answer) {
    // The answer is changed in place, so the caller sees the clamped result too. With 4 bytes
    // asked, a read answer claiming 10 but carrying 2 becomes 4 here and 2 below.
    if (answer.result > static_cast<long>(asked))
        answer.result = static_cast<long>(asked);
    if (isRead && answer.result > static_cast<long>(answer.bytes.size()))
        answer.result = static_cast<long>(answer.bytes.size());
    Transfer t{isRead ? 'R' : 'W', asked, answer.result, {}};
    // A failed transaction is recorded with its negative result and no bytes.
    if (answer.result > 0) {
        const auto& from = isRead ? answer.bytes : given;
        const std::size_t n = std::min(static_cast<std::size_t>(answer.result), from.size());
        t.bytes.assign(from.begin(), from.begin() + static_cast<long>(n));
    }
    return t;
}

}  // namespace sim
