// No file makes an exchange read more than 8 MiB of it: a sparse file of gigabytes, free to
// make, or a link to a file under /proc that never ends, costs a bounded time. The exchange
// completes and a SIGTERM that came meanwhile is answered at the next wait.
#include "table_case.h"
#include "call_log.h"
#include "daemon_proc.h"
#include "exchange_helpers.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>

namespace e2e {
namespace {

using table_case::operator<<;
namespace fs = std::filesystem;

constexpr long long kReadCap = 8LL << 20;
// What the daemon may read besides the file: its other exchange files and, under an
// emulator, the emulator's own reads.
constexpr long long kSlack = 1LL << 20;
constexpr off_t kSparseBytes = off_t{4} << 30;

struct Capped {
    const char* name;
    const char* underWebRoot;
    unsigned line;
    std::string head;                 // what a sparse file holds before its hole; empty: pagemap
    std::optional<Bytes> firstWrite;  // the exchange's first bus write, when the content decides it
};

// The 234 values of a table, each followed by a comma: the hole is one more field.
std::string sc234() {
    std::string line = csvLine(ramp(234));
    line.back() = ',';
    return line;
}

const Capped kCases[] = {
    {"sparse_sets_csv", "ramdisk/sets.csv", 4, "7,8,9", bytesOf({7, 8, 9}, 20)},
    {"pagemap_at_sets_csv", "ramdisk/sets.csv", 4, "", std::nullopt},
    {"sparse_calibration_table", "CalFiles/sc.csv", 27, sc234(), ramp(234)},
    {"pagemap_at_calibration_table", "CalFiles/sc.csv", 27, "", std::nullopt},
};

class ReadCap : public BoardTest, public ::testing::WithParamInterface<Capped> {};

TEST_P(ReadCap, no_more_than_the_cap_is_read_and_sigterm_is_answered_at_the_next_wait) {
    const Capped& c = GetParam();
    for (const char* t : {"sc.csv", "lc.csv"})
        spit(calFile(t), csvLine(ramp(234)));
    spit(calFile("ph.csv"), csvLine(ramp(72)));
    spit(calFile("calTrg.csv"), csvLine(ramp(36)));
    const std::string target = board.html() + "/" + c.underWebRoot;
    fs::remove(target);
    // A file under /proc that never ends, bound over the path: a link to it would leave the
    // folder and never be followed.
    sim::StartOptions options;
    if (c.head.empty()) {
        options.binds = {{"/proc/self/pagemap", c.underWebRoot}};
    } else {
        spit(target, c.head);
        ASSERT_EQ(::truncate(target.c_str(), kSparseBytes), 0);
    }

    // The stop comes as the exchange begins; what the daemon had read is taken at its
    // first bus write, after the file under test.
    std::atomic<long long> readAtWrite{-1};
    std::atomic<bool> stopped{false};
    board.onCall = [&](const std::string& call) {
        if (call == eventRead(c.line) && !stopped.exchange(true))
            ::kill(board.daemonHostPid(), SIGTERM);
        if (startsWith(call, "bus_write") && readAtWrite < 0)
            readAtWrite = bytesRead(board.daemonHostPid());
    };
    startDaemon(options);
    const long long before = bytesRead(board.daemonHostPid());
    ASSERT_GE(before, 0);
    board.queueRead(ramp(80));
    board.edge(c.line);
    ASSERT_EQ(board.waitExit(0, 60000), 0) << board.err();

    ASSERT_GE(readAtWrite, 0);
    EXPECT_LE(readAtWrite - before, kReadCap + kSlack);
    const std::vector<Bytes> writes = written(board.transfers());
    // The exchange ran whole: the settings frame, or the tables after sc.
    ASSERT_EQ(writes.size(), c.line == kHeartbeatLine ? 1u : (c.firstWrite ? 4u : 3u)) << board.err();
    if (c.firstWrite) {
        EXPECT_EQ(writes[0], *c.firstWrite);
    }
    const std::vector<std::string> calls = board.calls();
    ASSERT_GE(calls.size(), kShutDownCalls.size() + 1);
    EXPECT_EQ(calls[calls.size() - kShutDownCalls.size() - 1], kWait);
}

INSTANTIATE_TEST_SUITE_P(ExchangeFiles, ReadCap, ::testing::ValuesIn(kCases), table_case::name);

}  // namespace
}  // namespace e2e
