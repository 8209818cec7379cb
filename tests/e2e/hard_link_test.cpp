// A file the daemon writes that has other names (a hard link made by the web server's user,
// or a backup made with cp -al) is never written: its name in the ramdisk folder is replaced
// by a fresh file, so the other names keep their bytes and the exchange goes on. Where the
// name cannot be removed, the file counts as one that cannot be opened.
#include "table_case.h"
#include "exchange_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

using table_case::operator<<;

struct LinkCase {
    const char* name;
    const char* file;  // in the ramdisk folder
    unsigned line;     // the exchange that writes it, followed by one heartbeat
    // The name is a mount point in the daemon's namespace (a bind of the linked file), so
    // removing it fails with EBUSY, as root and as a user alike.
    bool unremovable;
    std::string err;
    std::vector<std::size_t> reads;  // bus reads of the exchange and the heartbeat
    bool settingsSent;
};

const std::string kStatusOpenFailure = "Failed to open status.csv for writing\n";
const std::string kLcOpenFailure = "Failed to open lc.csv for writing\n";

const LinkCase kCases[] = {
    {"status_csv", "status.csv", kHeartbeatLine, false, "", {80}, true},
    {"sets_ack", "sets.ack", kHeartbeatLine, false, "", {80}, true},
    {"read_back_lc_csv", "lc.csv", kReadBackLine, false, "", {234, 234, 72, 80}, true},
    {"status_csv_unremovable", "status.csv", kHeartbeatLine, true, kStatusOpenFailure, {80}, false},
    {"sets_ack_unremovable", "sets.ack", kHeartbeatLine, true, "", {80}, true},
    {"read_back_lc_csv_unremovable", "lc.csv", kReadBackLine, true, kLcOpenFailure, {234, 234, 80}, true},
};

class HardLink : public BoardTest, public ::testing::WithParamInterface<LinkCase> {};

struct stat statOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_P(HardLink, other_names_keep_their_bytes_and_the_exchange_goes_on) {
    const LinkCase& c = GetParam();
    const std::string elsewhere = board.dir() + "/elsewhere.csv";
    const std::string target = ramdisk(c.file);
    const std::string kept = "kept 1,2,3\n";
    spit(elsewhere, kept);
    sim::StartOptions options;
    if (c.unremovable) {
        ASSERT_EQ(::link(elsewhere.c_str(), (board.dir() + "/elsewhere-too.csv").c_str()), 0);
        options.binds.push_back({elsewhere, std::string("ramdisk/") + c.file});
    } else {
        ASSERT_EQ(::link(elsewhere.c_str(), target.c_str()), 0);
    }
    spit(ramdisk("sets.csv"), "1,2,3\n");
    const Bytes sc = ramp(234, 1), lc = ramp(234, 101), ph = ramp(72, 201), frame = ramp(80, 40);

    startDaemon(options);
    if (c.line == kReadBackLine) {
        // The tables the read-back asks for before the heartbeat's read.
        const Bytes* tables[] = {&sc, &lc, &ph};
        for (std::size_t i = 0; i + 1 < c.reads.size(); ++i)
            board.queueRead(*tables[i]);
        edgeAndSettle(kReadBackLine);
    }
    board.queueRead(frame);
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();

    EXPECT_EQ(board.err(), c.err);
    EXPECT_EQ(slurp(elsewhere), kept);
    EXPECT_EQ(asked(board.transfers(), 'R'), c.reads);
    EXPECT_EQ(written(board.transfers()),
              c.settingsSent ? std::vector<Bytes>{bytesOf({1, 2, 3}, 20)} : std::vector<Bytes>{});
    if (c.unremovable)
        return;
    // The folder holds a fresh file of the exchange's content; the other name is alone now.
    EXPECT_NE(statOf(target).st_ino, statOf(elsewhere).st_ino);
    EXPECT_EQ(statOf(elsewhere).st_nlink, 1u);
    const std::string content = c.line == kReadBackLine               ? csvLine(lc)
                                : c.file == std::string("status.csv") ? csvLine(frame)
                                                                      : "";
    EXPECT_EQ(slurp(target), content);
}

INSTANTIATE_TEST_SUITE_P(ExchangeFiles, HardLink, ::testing::ValuesIn(kCases), table_case::name);

}  // namespace
}  // namespace e2e
