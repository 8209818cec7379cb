// Whatever the web server's user leaves at an exchange path, the daemon neither aborts,
// blocks nor spins, sends nothing it did not read from a regular file, and serves the
// next edge.
#include "call_log.h"
#include "exchange_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kSetsWarning = "Warning: sets.csv not found, using default values\n";

// How an object is put at a path: by the test (planted), or by the daemon's own mount
// namespace (a device bound over the path).
struct Kind {
    const char* name;
    std::function<void(const std::string& path, const std::string& scratch)> plant;
    const char* boundDevice;  // nullptr: planted
};

const Kind kKinds[] = {
    {"directory", [](const std::string& p, const std::string&) { fs::create_directory(p); }, nullptr},
    {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, nullptr},
    {"device", nullptr, "/dev/zero"},
    {"link_to_zero", [](const std::string& p, const std::string&) { fs::create_symlink("/dev/zero", p); }, nullptr},
    {"link_to_urandom", [](const std::string& p, const std::string&) { fs::create_symlink("/dev/urandom", p); },
     nullptr},
    {"link_to_directory",
     [](const std::string& p, const std::string& scratch) {
         fs::create_directory(scratch + "/dir");
         fs::create_symlink(scratch + "/dir", p);
     },
     nullptr},
    {"link_to_fifo",
     [](const std::string& p, const std::string& scratch) {
         ASSERT_EQ(::mkfifo((scratch + "/fifo").c_str(), 0666), 0);
         fs::create_symlink(scratch + "/fifo", p);
     },
     nullptr},
};

// An exchange path, the objects that matter there, and what the daemon does when it cannot
// use the file. Sockets, and at the paths it writes directories and links, already failed
// to open before any check; the cases here are those that once blocked, spun, crashed or
// read from a device.
struct Path {
    const char* name;
    const char* underWebRoot;
    std::vector<std::string> kinds;
    unsigned line;                           // the trigger that makes the daemon use it
    std::string message;                     // on standard error, for each use
    std::vector<std::size_t> reads, writes;  // bus transfers of that exchange
};

const std::vector<std::string> kAnyNonRegular = {
    "directory", "fifo", "device", "link_to_zero", "link_to_urandom", "link_to_directory", "link_to_fifo"};

const Path kPaths[] = {
    {"sets_csv", "ramdisk/sets.csv", kAnyNonRegular, 4, kSetsWarning, {80}, {20}},
    {"status_csv", "ramdisk/status.csv", {"fifo", "device"}, 4, "Failed to open status.csv for writing\n", {80}, {}},
    {"sets_ack", "ramdisk/sets.ack", {"fifo"}, 4, "", {80}, {20}},
    {"read_back_sc", "ramdisk/sc.csv", {"fifo", "device"}, 22, "Failed to open sc.csv for writing\n", {234}, {}},
    {"download_sc", "CalFiles/sc.csv", kAnyNonRegular, 27, "Failed to open sc.csv for reading\n", {}, {}},
};

struct Case {
    const Kind* kind;
    const Path* path;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.kind->name << " at " << c.path->underWebRoot;
}

class HostileObject : public BoardTest, public ::testing::WithParamInterface<Case> {
protected:
    std::string scratch() const { return board.dir(); }
};

TEST_P(HostileObject, is_treated_as_a_file_that_cannot_be_opened) {
    const Kind& kind = *GetParam().kind;
    const Path& path = *GetParam().path;
    const std::string target = board.html() + "/" + path.underWebRoot;
    spit(ramdisk("sets.csv"), "1,2,3\n");
    for (const char* t : {"sc.csv", "lc.csv"})
        spit(calFile(t), csvLine(ramp(234)));
    spit(calFile("ph.csv"), csvLine(ramp(72)));
    spit(calFile("calTrg.csv"), csvLine(ramp(36)));
    fs::remove(target);
    sim::StartOptions options;
    if (kind.boundDevice)
        options.binds.push_back({kind.boundDevice, path.underWebRoot});
    else
        kind.plant(target, scratch());
    struct stat before {};
    if (!kind.boundDevice) {
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    }

    startDaemon(options);
    // The exchange twice, then a heartbeat: every one of them is served.
    for (int i = 0; i < 2; ++i) {
        board.queueRead(ramp(path.line == 22 ? 234 : 80, 9));
        edgeAndSettle(path.line);
    }
    const Bytes frame = ramp(80, 40);
    board.queueRead(frame);
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();

    // On a heartbeat path the closing heartbeat meets the object too.
    const int uses = path.line == kHeartbeatLine ? 3 : 2;
    std::vector<std::size_t> reads, writes;
    std::string expectedErr;
    for (int i = 0; i < uses; ++i) {
        reads.insert(reads.end(), path.reads.begin(), path.reads.end());
        writes.insert(writes.end(), path.writes.begin(), path.writes.end());
        expectedErr += path.message;
    }
    if (path.line != kHeartbeatLine) {
        reads.push_back(80);
        writes.push_back(20);
    }
    EXPECT_EQ(board.err(), expectedErr);
    EXPECT_EQ(asked(board.transfers(), 'R'), reads);
    EXPECT_EQ(asked(board.transfers(), 'W'), writes);
    // Settings sent are the file's, or zeros when sets.csv is not a regular file.
    const Bytes settings = std::string(path.name) == "sets_csv" ? Bytes(20, 0) : bytesOf({1, 2, 3}, 20);
    for (const Bytes& w : written(board.transfers())) {
        if (w.size() == 20) {
            EXPECT_EQ(w, settings);
        }
    }
    // The object stays as it was.
    if (kind.boundDevice)
        return;  // seen inside the daemon's namespace only
    struct stat after;
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const Path& p : kPaths)
        for (const Kind& k : kKinds)
            if (std::find(p.kinds.begin(), p.kinds.end(), k.name) != p.kinds.end())
                cases.push_back(Case{&k, &p});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ExchangeFiles, HostileObject, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.path->name) + "_" + info.param.kind->name;
                         });

}  // namespace
}  // namespace e2e
