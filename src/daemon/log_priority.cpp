// Standard error as the journal sees it: each line with its priority as a level prefix.
#include "daemon/log_priority.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {

// Every line the daemon writes to standard error, by how it starts; the first match wins.
struct LinePriority {
    const char* start;
    const char* prefix;
};
constexpr LinePriority kLinePriorities[] = {
    {"Warning: sets.csv not found", SD_WARNING},  // 20 zeros are sent instead
    {"Failed to read line value", SD_WARNING},    // start-up goes on
    {"Warning: outcomes.csv", SD_WARNING},        // the exchange itself is done
    {"unlink: ", SD_WARNING},                     // the pulse was given; that request asks for no other
    {"sigprocmask: ", SD_WARNING},                // the stop signals keep their default action
    {"signalfd: ", SD_WARNING},
    {"Failed to ", SD_ERR},              // a fatal start-up step; an exchange file that cannot be opened
    {"Error: ", SD_ERR},                 // an exchange file that cannot be written
    {"poll: ", SD_ERR},                  // the loop ends
    {"gpiod_line_get_value: ", SD_ERR},  // an edge not served
    {"write: ", SD_ERR},                 // the settings frame not sent
    {"GPIO", SD_ERR},                    // a trigger line lost: the daemon stops
    {"", SD_ERR},                        // a failed transfer, a refused table
};

constexpr std::size_t kLineBytes = 512;  // a longer line goes out in pieces

// The line being written, sent with its prefix in one write once it ends.
char pending[kLineBytes];
std::size_t pendingBytes = 0;

void sendPending() {
    const char* prefix = priorityOfErrorLine(pending, pendingBytes);
    iovec parts[2] = {{const_cast<char*>(prefix), std::strlen(prefix)}, {pending, pendingBytes}};
    ::writev(STDERR_FILENO, parts, 2);  // as before, a failed write to the log is not reported
    pendingBytes = 0;
}

void take(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        pending[pendingBytes++] = bytes[i];
        if (bytes[i] == '\n' || pendingBytes == kLineBytes)
            sendPending();
    }
}

// std::cerr's lines.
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
TaggedBuf taggedBuf;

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
    return SD_ERR;
}

void tagStderrForJournal() {
    if (!stderrIsJournal())
        return;
    FILE* tagged = ::fopencookie(nullptr, "w", {nullptr, writeTagged, nullptr, nullptr});
    if (tagged == nullptr)
        return;
    std::setvbuf(tagged, nullptr, _IONBF, 0);
    stderr = tagged;
    std::cerr.rdbuf(&taggedBuf);
}
