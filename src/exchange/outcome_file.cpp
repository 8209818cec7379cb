// The outcome file, written whole through a temporary file so that a reader never sees it torn.
#include "exchange/outcome_file.h"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exchange/exchange_file.h"
#include "exchange/paths.h"

RunOutcomes outcomes{};

namespace {

constexpr mode_t kOutcomeFileMode = 0640;
constexpr long kNsPerMs = 1'000'000;

// Seconds since the epoch with milliseconds ("1766726400.123"), or "0" for no time.
int putTime(char* out, std::size_t room, const timespec& t) {
    if (t.tv_sec == 0 && t.tv_nsec == 0)
        return std::snprintf(out, room, "0");
    return std::snprintf(out, room, "%lld.%03ld", static_cast<long long>(t.tv_sec), t.tv_nsec / kNsPerMs);
}

std::size_t putExchange(const char* kind, const ExchangeOutcome& record, char* out, std::size_t room) {
    std::size_t len = static_cast<std::size_t>(std::snprintf(out, room, "%s,%lu,", kind, record.seq));
    len += static_cast<std::size_t>(putTime(out + len, room - len, record.ended));
    for (const TableOutcome& table : record.tables) {
        if (table.name == nullptr)
            break;
        len += static_cast<std::size_t>(std::snprintf(out + len, room - len, ",%s=%s", table.name, table.outcome));
    }
    len += static_cast<std::size_t>(std::snprintf(out + len, room - len, "\n"));
    return len;
}

}  // namespace

void startOutcomes(const char* version) {
    outcomes.version = version;
    ::clock_gettime(CLOCK_REALTIME, &outcomes.started);
    unsigned char id[kRunIdBytes] = {};
    std::size_t got = 0;
    while (got < sizeof id) {
        const ssize_t n = ::getrandom(id + got, sizeof id - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the id then ends in zeros; the start time still tells runs apart
        got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < sizeof id; ++i)
        std::snprintf(outcomes.runId + 2 * i, 3, "%02x", id[i]);
}

void beginOutcome(ExchangeOutcome& kind) {
    for (TableOutcome& table : kind.tables)
        table = {nullptr, nullptr};
}

void endOutcome(ExchangeOutcome& kind) {
    ++kind.seq;
    ::clock_gettime(CLOCK_REALTIME, &kind.ended);
}

std::size_t formatOutcomes(const RunOutcomes& records, char* text) {
    constexpr std::size_t room = kOutcomeFileMaxBytes;
    std::size_t len = static_cast<std::size_t>(std::snprintf(text, room, "run,%s,", records.version));
    len += static_cast<std::size_t>(putTime(text + len, room - len, records.started));
    len += static_cast<std::size_t>(std::snprintf(text + len, room - len, ",%s\n", records.runId));
    len += putExchange("readback", records.readBack, text + len, room - len);
    len += putExchange("download", records.download, text + len, room - len);
    len += putExchange("pulse", records.pulse, text + len, room - len);
    return len;
}

void writeOutcomeFile() {
    char text[kOutcomeFileMaxBytes];
    const std::size_t len = formatOutcomes(outcomes, text);
    // A temporary file left by a crash, or put there by anyone, is replaced, never reused.
    if (::unlink(kOutcomesTempPath) != 0 && errno != ENOENT) {
        std::perror("Warning: outcomes.csv not written: unlink");
        return;
    }
    // Created afresh, never opened: anything that came to stand at the name since is
    // not written through, not even a file of the web server's user.
    const int fd = createExchangeFile(kOutcomesTempPath, kOutcomeFileMode);
    if (fd < 0) {
        // Without the ramdisk folder the exchanges' own lines already tell it all.
        if (errno != ENOENT)
            std::perror("Warning: outcomes.csv not written: open");
        return;
    }
    // Set whatever the umask: the web server's group reads the file.
    if (::fchmod(fd, kOutcomeFileMode) != 0) {
        std::perror("Warning: outcomes.csv not written: fchmod");
        ::close(fd);
        ::unlink(kOutcomesTempPath);
        return;
    }
    if (!replaceContentAndClose(fd, text, len)) {
        std::perror("Warning: outcomes.csv not written: write");
        ::unlink(kOutcomesTempPath);
        return;
    }
    if (::rename(kOutcomesTempPath, kOutcomesPath) != 0) {
        std::perror("Warning: outcomes.csv not written: rename");
        ::unlink(kOutcomesTempPath);
    }
}
