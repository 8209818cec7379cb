// Standard error's lines: each with its priority as a level prefix where the journal reads
// them, and never refused after a failed write.
#include "daemon/log_priority.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The journal's level prefixes (syslog priorities), all of kPrefixBytes.
constexpr char kErrPrefix[] = "<3>";
constexpr char kWarningPrefix[] = "<4>";
constexpr std::size_t kPrefixBytes = sizeof kErrPrefix - 1;
static_assert(sizeof kWarningPrefix - 1 == kPrefixBytes, "the prefixes are of one length");

// Every line the daemon writes to standard error, by how it starts; the first match wins.
struct LinePriority {
    const char* start;
    const char* prefix;
};
constexpr LinePriority kLinePriorities[] = {
    {"Warning: sets.csv not found", kWarningPrefix},  // 20 zeros are sent instead
    {"Warning: watchdog limit", kWarningPrefix},      // keep-alives go on, some late
    {"Failed to read line value", kWarningPrefix},    // start-up goes on
    {"Warning: outcomes.csv", kWarningPrefix},        // the exchange itself is done
    {"unlink: ", kWarningPrefix},                     // the pulse was given; that request asks for no other
    {"sigprocmask: ", kWarningPrefix},                // the stop signals keep their default action
    {"signalfd: ", kWarningPrefix},
    {"Failed to ", kErrPrefix},              // a fatal start-up step; an exchange file that cannot be opened
    {"Error: ", kErrPrefix},                 // an exchange file that cannot be written
    {"poll: ", kErrPrefix},                  // the loop ends
    {"gpiod_line_get_value: ", kErrPrefix},  // an edge not served
    {"write: ", kErrPrefix},                 // the settings frame not sent
    {"GPIO", kErrPrefix},                    // a trigger line lost: the daemon stops
    {"", kErrPrefix},                        // a failed transfer, a refused table
};

constexpr std::size_t kLineBytes = 512;  // a longer line goes out in pieces

// The line being written, after room for its prefix; sent with the prefix in one write
// once it ends.
char pending[kPrefixBytes + kLineBytes];
std::size_t pendingBytes = 0;

// Writes all the bytes unless the log fails; then the rest is dropped, as with any failed
// write to the log, and the next line is tried as if nothing had happened.
void writeOut(const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, bytes, length);
        if (n <= 0)
            return;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
}

void sendPending() {
    std::memcpy(pending, priorityOfErrorLine(pending + kPrefixBytes, pendingBytes), kPrefixBytes);
    writeOut(pending, kPrefixBytes + pendingBytes);
    pendingBytes = 0;
}

void take(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        pending[kPrefixBytes + pendingBytes++] = bytes[i];
        if (bytes[i] == '\n' || pendingBytes == kLineBytes)
            sendPending();
    }
}

// std::cerr where standard error is not the journal: the bytes go straight out. The C++
// library's own buffer would go bad at a failed write and refuse every later line.
class PlainBuf : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            writeOut(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        writeOut(s, static_cast<std::size_t>(n));
        return n;
    }
};

// std::cerr's lines for the journal.
class TaggedBuf : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            take(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        take(s, static_cast<std::size_t>(n));
        return n;
    }
};

// The C library's stderr, which perror writes to.
ssize_t writeTagged(void*, const char* bytes, std::size_t length) {
    take(bytes, length);
    return static_cast<ssize_t>(length);
}

bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st;
    return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

const char* priorityOfErrorLine(const char* text, std::size_t length) {
    for (const LinePriority& row : kLinePriorities) {
        const std::size_t n = std::strlen(row.start);
        if (n <= length && std::memcmp(text, row.start, n) == 0)
            return row.prefix;
    }
    return kErrPrefix;
}

void setUpStderr() {
    if (!stderrIsJournal()) {
        std::cerr.rdbuf(new PlainBuf);  // never freed: std::cerr is flushed at exit, after the statics here are gone
        return;
    }
    FILE* tagged = ::fopencookie(nullptr, "w", {nullptr, writeTagged, nullptr, nullptr});
    if (tagged == nullptr)
        return;
    std::setvbuf(tagged, nullptr, _IONBF, 0);
    stderr = tagged;
    std::cerr.rdbuf(new TaggedBuf);
}
