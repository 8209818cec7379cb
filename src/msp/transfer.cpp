// Each read or write on the bus descriptor is one I2C transaction with the MSP.
#include "msp/transfer.h"

#include <iostream>
#include <unistd.h>

#include "exchange/byte_csv.h"
#include "vadok.h"

namespace {

constexpr char kDumpPrefix[] = "Received: ";
constexpr std::size_t kDumpPrefixBytes = sizeof kDumpPrefix - 1;
// The dump is handed to the stream in pieces of this many bytes: one for every block
// the exchanges receive.
constexpr std::size_t kDumpBytesPerPiece = kCalBufBytes;
constexpr std::size_t kDumpPieceChars = kDumpPrefixBytes + kDumpBytesPerPiece * 4 + 1;

}  // namespace

bool mspRead(unsigned char* buffer, std::size_t n) {
    const ssize_t got = ::read(i2c_fd, buffer, n);
    return got >= 0 && static_cast<std::size_t>(got) == n;
}

bool mspWrite(const unsigned char* buffer, std::size_t n) {
    const ssize_t put = ::write(i2c_fd, buffer, n);
    return put >= 0 && static_cast<std::size_t>(put) == n;
}

void dumpReceived(const unsigned char* buffer, std::size_t n) {
    // Formatted by hand into a fixed buffer: no locale or stream formatting per byte.
    char piece[kDumpPieceChars];
    char* out = piece;
    for (const char* p = kDumpPrefix; *p != '\0'; ++p)
        *out++ = *p;
    std::size_t i = 0;
    for (;;) {
        const std::size_t end = i + kDumpBytesPerPiece < n ? i + kDumpBytesPerPiece : n;
        for (; i < end; ++i) {
            out = putDecimal(buffer[i], out);
            *out++ = ' ';
        }
        if (i == n)
            break;
        std::cout.write(piece, out - piece);
        out = piece;
    }
    *out++ = '\n';
    std::cout.write(piece, out - piece);
    flushLog(std::cout);
}
