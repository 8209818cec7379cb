// The I2C adapter as its character device presents it, and the MSP at address 0x71 on it:
// the slave address of each open descriptor, the answers queued for the next transactions,
// and the clamping of results that the kernel does.
#pragma once

#include <cerrno>
#include <cstddef>
#include <deque>
#include <vector>

namespace sim {

constexpr unsigned long kMspAddress = 0x71;
constexpr std::size_t kMaxTransferBytes = 8192;  // the device clamps larger reads and writes

// One bus transaction as the daemon made it.
struct Transfer {
    char dir;                          // 'R': MSP to board, 'W': board to MSP
    std::size_t asked;                 // bytes the daemon asked to move
    long result;                       // what the read or write call returned
    std::vector<unsigned char> bytes;  // bytes that moved
};

// Answer of the MSP to one read or write transaction.
struct BusAnswer {
    long result;                       // bytes moved, or -1
    int err;                           // errno when result is -1
    std::vector<unsigned char> bytes;  // for a read: what arrives
};

// The state of one open bus descriptor (the kernel's i2c client).
struct BusClient {
    unsigned long address = 0;
    bool tenBit = false;
};

class Bus {
public:
    // I2C_SLAVE, I2C_SLAVE_FORCE, I2C_TENBIT and I2C_PEC; 0 or a negative errno.
    int control(BusClient& client, unsigned long request, unsigned long arg) const;

    // Whether the addressed peer is the MSP; any other address is not acknowledged.
    static bool reachesMsp(const BusClient& client) { return client.address == kMspAddress && !client.tenBit; }

    void queueRead(std::vector<unsigned char> bytes);
    void queueReadError(int err);
    void queueWrite(long result, int err);
    // The next queued answer for a transaction of that direction, if any.
    bool takeQueued(bool isRead, BusAnswer& answer);

    // What a transaction with no queued answer and no living MSP gets: a read is not
    // answered (-1, EREMOTEIO), a write is taken whole.
    static BusAnswer unanswered(bool isRead, std::size_t asked);
    // The transfer as recorded, with the answer clamped to what was asked.
    static Transfer finish(bool isRead, std::size_t asked, const std::vector<unsigned char>& given, BusAnswer& answer);

private:
    std::deque<BusAnswer> reads_, writes_;
};

}  // namespace sim
