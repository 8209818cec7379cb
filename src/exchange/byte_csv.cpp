// Byte-list CSV writer and readers, with the field conversion they share.
#include "exchange/byte_csv.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <unistd.h>

#include "exchange/exchange_file.h"
#include "exchange/paths.h"
#include "vadok.h"

namespace {

constexpr unsigned long long kIntMaxMagnitude = 2147483647ULL;  // largest positive 32-bit value
constexpr unsigned long long kIntMinMagnitude = 2147483648ULL;  // magnitude of the smallest one

bool isCSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool endsField(int c, bool lineMode) {
    return c == kEndOfData || c == ',' || (lineMode && c == '\n');
}

// Consumes one field up to and including its terminator (',', end of data,
// or in lineMode '\n'), which it stores in end. Returns whether the field
// starts with a base-10 number that fits 32-bit signed; byte receives its low
// 8 bits, or 0. Digits are folded as they come, so a field of any length
// costs no memory.
bool readField(ByteSource& in, bool lineMode, unsigned char& byte, int& end) {
    int c = takeByte(in);
    while (!endsField(c, lineMode) && isCSpace(c))
        c = takeByte(in);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = takeByte(in);
    }
    bool anyDigit = false;
    unsigned long long magnitude = 0;
    while (c >= '0' && c <= '9') {
        anyDigit = true;
        // Past the 32-bit range the exact value no longer matters; stop growing.
        if (magnitude <= kIntMinMagnitude)
            magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        c = takeByte(in);
    }
    while (!endsField(c, lineMode))
        c = takeByte(in);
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

}  // namespace

char* putDecimal(unsigned char byte, char* out) {
    unsigned value = byte;
    if (value >= 100) {
        *out++ = static_cast<char>('0' + value / 100);
        value %= 100;
        *out++ = static_cast<char>('0' + value / 10);
    } else if (value >= 10) {
        *out++ = static_cast<char>('0' + value / 10);
    }
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

std::size_t formatByteCsv(const unsigned char* bytes, std::size_t n, char* line) {
    char* out = line;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            *out++ = ',';
        out = putDecimal(bytes[i], out);
    }
    *out++ = '\n';
    return static_cast<std::size_t>(out - line);
}

CsvWriteResult writeByteCsv(const char* path, const unsigned char* bytes, std::size_t n) {
    if (n > kCsvMaxValues)
        return CsvWriteResult::WriteFailed;
    // The line is ready before the file is touched, so the file stands
    // truncated only for the one write that refills it.
    char line[kCsvMaxLineBytes];
    const std::size_t len = formatByteCsv(bytes, n, line);
    const int fd = openExchangeFileForWriting(path);
    if (fd < 0)
        return CsvWriteResult::OpenFailed;
    return replaceContentAndClose(fd, line, len) ? CsvWriteResult::Ok : CsvWriteResult::WriteFailed;
}

void readSettingsCsv() {
    readSettingsCsv(kSetsCsvPath);
}

void readSettingsCsv(const char* path) {
    const int fd = openExchangeFileForReading(path);
    if (fd < 0) {
        ++counts.defaultSettings;
        std::cerr << "Warning: sets.csv not found, using default values\n";
        flushLog(std::cerr);
        std::fill(std::begin(txBuf), std::end(txBuf), 0);
        return;
    }
    readSettingsFrom(fd);
    ::close(fd);
}

void readSettingsFrom(int fd) {
    ByteSource in;
    startByteSource(in, fd);
    // An empty file yields no line: the previous settings stay.
    if (peekByte(in) == kEndOfData)
        return;
    std::size_t k = 0;
    int end = ',';
    while (k < kSettingsFrameBytes && end == ',')
        readField(in, true, txBuf[k++], end);
    std::fill(txBuf + k, std::end(txBuf), 0);
}

std::vector<unsigned char> readByteCsv(int fd, std::size_t keep, std::size_t& fields) {
    std::vector<unsigned char> values;
    fields = 0;
    ByteSource in;
    startByteSource(in, fd);
    // Keeping stops at the first bad field, so a table with one among its
    // first N values reads as too short; every field is still counted.
    bool keeping = true;
    while (peekByte(in) != kEndOfData) {
        unsigned char byte = 0;
        int end = 0;
        keeping = readField(in, false, byte, end) && keeping;
        ++fields;
        if (keeping && values.size() < keep)
            values.push_back(byte);
    }
    return values;
}
