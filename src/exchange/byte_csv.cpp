// Byte-list CSV writer and readers, with the field conversion they share.
#include "exchange/byte_csv.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <iostream>
#include <unistd.h>

#include "exchange/paths.h"
#include "vadok.h"

namespace {

using Traits = std::istream::traits_type;

constexpr unsigned long long kIntMaxMagnitude = 2147483647ULL;  // largest positive 32-bit value
constexpr unsigned long long kIntMinMagnitude = 2147483648ULL;  // magnitude of the smallest one

bool isCSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool endsField(int c, bool lineMode) {
    return Traits::eq_int_type(c, Traits::eof()) || c == ',' || (lineMode && c == '\n');
}

// Consumes one field up to and including its terminator (',', end of file,
// or in lineMode '\n'), which it stores in end. Returns whether the field
// starts with a base-10 number that fits 32-bit signed; byte receives its low
// 8 bits, or 0. Digits are folded as they come, so a field of any length
// costs no memory.
bool readField(std::streambuf& in, bool lineMode, unsigned char& byte, int& end) {
    int c = in.sbumpc();
    while (!endsField(c, lineMode) && isCSpace(c))
        c = in.sbumpc();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = in.sbumpc();
    }
    bool anyDigit = false;
    unsigned long long magnitude = 0;
    while (c >= '0' && c <= '9') {
        anyDigit = true;
        // Past the 32-bit range the exact value no longer matters; stop growing.
        if (magnitude <= kIntMinMagnitude)
            magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        c = in.sbumpc();
    }
    while (!endsField(c, lineMode))
        c = in.sbumpc();
    end = c;
    const bool fits = magnitude <= (negative ? kIntMinMagnitude : kIntMaxMagnitude);
    if (!anyDigit || !fits) {
        byte = 0;
        return false;
    }
    const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    byte = static_cast<unsigned char>(value);
    return true;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

int openExchangeFileForWriting(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

CsvWriteResult writeByteCsv(const std::string& path, const unsigned char* bytes, std::size_t n) {
    const int fd = openExchangeFileForWriting(path);
    if (fd < 0)
        return CsvWriteResult::OpenFailed;
    std::string line;
    line.reserve(n * 4 + 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            line += ',';
        line += std::to_string(static_cast<unsigned>(bytes[i]));
    }
    line += '\n';
    const bool written = writeAll(fd, line);
    // Some devices and file systems only report a failed write at close.
    const bool closed = ::close(fd) == 0;
    return written && closed ? CsvWriteResult::Ok : CsvWriteResult::WriteFailed;
}

void readSettingsCsv() {
    readSettingsCsv(kSetsCsvPath);
}

void readSettingsCsv(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        std::cerr << "Warning: sets.csv not found, using default values" << std::endl;
        std::fill(std::begin(txBuf), std::end(txBuf), 0);
        return;
    }
    std::streambuf& in = *file.rdbuf();
    // An empty file yields no line: the previous settings stay.
    if (Traits::eq_int_type(in.sgetc(), Traits::eof()))
        return;
    std::size_t k = 0;
    int end = ',';
    while (k < kSettingsFrameBytes && end == ',')
        readField(in, true, txBuf[k++], end);
    std::fill(txBuf + k, std::end(txBuf), 0);
}

std::vector<unsigned char> readByteCsv(std::istream& file, std::size_t keep, std::size_t& fields) {
    std::vector<unsigned char> values;
    fields = 0;
    std::streambuf* in = file.rdbuf();
    if (in == nullptr)
        return values;
    // Keeping stops at the first bad field, so a table with one among its
    // first N values reads as too short; every field is still counted.
    bool keeping = true;
    while (!Traits::eq_int_type(in->sgetc(), Traits::eof())) {
        unsigned char byte = 0;
        int end = 0;
        keeping = readField(*in, false, byte, end) && keeping;
        ++fields;
        if (keeping && values.size() < keep)
            values.push_back(byte);
    }
    return values;
}
