// Links at the paths the daemon reads, and at the pulse request's path: a link is followed
// only while it stays in its own folder and on its file system. Nothing outside the folder
// is looked up, so a file system that never answers cannot hold the daemon, and nothing
// the daemon's user can read elsewhere reaches the MSP.
#include "table_case.h"
#include "exchange_helpers.h"
#include "hung_fuse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace e2e {
namespace {

using table_case::operator<<;
namespace fs = std::filesystem;

const std::string kSetsWarning = "Warning: sets.csv not found, using default values\n";
const std::string kScOpenError = "Failed to open sc.csv for reading\n";
constexpr int kAnswerMs = 3000;  // an edge served, a stop answered: far longer than it takes

// A path the daemon looks at, and the trigger that makes it look (0: every pass).
struct Name {
    const char* name;
    const char* underWebRoot;
    unsigned line;
};

const Name kNames[] = {
    {"sets_csv", "ramdisk/sets.csv", kHeartbeatLine},
    {"pulse_request", "ramdisk/gpio17.txt", 0},
    {"calibration_file", "CalFiles/sc.csv", kDownloadLine},
};

class LinkTest : public BoardTest {
protected:
    std::string web(const std::string& underWebRoot) const { return board.html() + "/" + underWebRoot; }

    // One edge on line, served within kAnswerMs; false when the daemon did not come back to
    // its wait.
    bool served(unsigned line, unsigned char seed) {
        if (line == kHeartbeatLine)
            board.queueRead(ramp(80, seed));
        const int before = board.waits();
        board.edge(line);
        return board.waitFor([&] { return board.waitsLocked(0) > before; }, kAnswerMs) && board.settle(0, kAnswerMs);
    }

    // Every table the download needs, valid, so that only sc.csv's link decides.
    void validTables() {
        spit(calFile("sc.csv"), joined(ramp(234, 3), ","));
        spit(calFile("lc.csv"), joined(ramp(234, 40), ","));
        spit(calFile("ph.csv"), joined(ramp(72, 150), ","));
        spit(calFile("calTrg.csv"), joined(ramp(36, 220), ","));
    }
};

// ---- a link into a file system that never answers

class HungLink : public LinkTest, public ::testing::WithParamInterface<Name> {
protected:
    void SetUp() override {
        const std::string why = fuse.mount(board.dir() + "/hung");
        if (!why.empty())
            GTEST_SKIP() << "SKIPPED: " << why;
    }
    void TearDown() override { fuse.release(); }  // before the board: a daemon stuck there goes on
    HungFuse fuse;
};

TEST_P(HungLink, is_never_looked_up_and_the_daemon_keeps_its_pace_and_answers_SIGTERM) {
    const Name& c = GetParam();
    validTables();
    spit(ramdisk("sets.csv"), "1,2,3\n");
    fs::remove(web(c.underWebRoot));
    fs::create_symlink(board.dir() + "/hung/table.csv", web(c.underWebRoot));
    startDaemon();
    // Three heartbeats and, for the calibration file, a download between them.
    // A daemon stuck in the lookup serves nothing more: the stop is tried all the same.
    bool pace = true;
    for (unsigned char seed = 1; pace && seed <= 3; ++seed) {
        pace = served(kHeartbeatLine, seed);
        EXPECT_TRUE(pace) << "heartbeat " << int(seed) << " not served\n" << board.out();
        if (pace && c.line == kDownloadLine) {
            pace = served(kDownloadLine, seed);
            EXPECT_TRUE(pace) << "download " << int(seed) << " not served\n" << board.out();
        }
    }
    EXPECT_EQ(fuse.unanswered(), 0) << "a lookup reached the hung file system";
    EXPECT_EQ(board.stop(0, kAnswerMs), 0) << "SIGTERM not answered";
    EXPECT_EQ(count(board.out(), "Sent 20 bytes to the MSP\n"), 3u);
    if (c.line == kHeartbeatLine) {
        EXPECT_EQ(count(board.err(), kSetsWarning), 3u);
    }
    if (c.line == kDownloadLine) {
        EXPECT_EQ(count(board.err(), kScOpenError), 3u);
    }
    if (c.line == 0) {
        // Any object at the pulse request's path is a request, a link whatever its target.
        EXPECT_EQ(count(board.out(), "GPIO17 HIGH\n"), 1u);
        EXPECT_FALSE(exists(web(c.underWebRoot)));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, HungLink, ::testing::ValuesIn(kNames), table_case::name);

// ---- links to a readable file outside the folder, and links that stay in it

// What a link's target is, given the board's web root as the test sees it.
struct Target {
    const char* name;
    std::function<std::string(const std::string& web)> of;
    bool followed;
};

// outside.csv stands in the web root, beside the two folders; versions/ in each folder.
const Target kTargets[] = {
    {"absolute_outside", [](const std::string& web) { return web + "/outside.csv"; }, false},
    {"dot_dot_above_the_folder", [](const std::string&) { return "../outside.csv"; }, false},
    {"dot_dot_above_after_a_step_down", [](const std::string&) { return "versions/../../outside.csv"; }, false},
    {"absolute_naming_the_folder", [](const std::string&) { return "/var/www/html/FOLDER/versions/table.csv"; }, false},
    {"proc_magic_link", [](const std::string&) { return "/proc/self/root/var/www/html/outside.csv"; }, false},
    {"another_mount_in_the_folder", [](const std::string&) { return "mounted.csv"; }, false},
    {"relative_in_the_folder", [](const std::string&) { return "versions/table.csv"; }, true},
    {"relative_down_and_up", [](const std::string&) { return "versions/../versions/table.csv"; }, true},
};

struct OutsideCase {
    std::string name;
    Name path;
    Target target;
};

std::vector<OutsideCase> outsideCases() {
    std::vector<OutsideCase> all;
    for (const Name& n : {kNames[0], kNames[2]})
        for (const Target& t : kTargets)
            all.push_back({std::string(n.name) + "_" + t.name, n, t});
    return all;
}

class LinkElsewhere : public LinkTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(LinkElsewhere, is_followed_only_within_its_folder) {
    const OutsideCase& c = GetParam();
    const bool settings = c.path.line == kHeartbeatLine;
    const std::string folder = settings ? "ramdisk" : "CalFiles";
    // The outside file holds settings or a table the MSP must never see.
    const Bytes outside = settings ? bytesOf({201, 202, 203}) : ramp(234, 77);
    const Bytes inside = settings ? bytesOf({11, 12, 13}) : ramp(234, 5);
    spit(web("outside.csv"), joined(outside, ",") + "\n");
    fs::create_directory(web(folder + "/versions"));
    spit(web(folder + "/versions/table.csv"), joined(inside, ",") + "\n");
    validTables();
    fs::remove(web(c.path.underWebRoot));
    std::string target = c.target.of(board.html());
    if (const std::size_t at = target.find("FOLDER"); at != std::string::npos)
        target.replace(at, 6, folder);
    fs::create_symlink(target, web(c.path.underWebRoot));
    sim::StartOptions options;
    // A file system of its own at mounted.csv, holding nothing: only the link's target decides.
    options.fullFiles = {folder + "/mounted.csv"};
    startDaemon(options);
    ASSERT_TRUE(served(c.path.line, 1)) << board.out();
    EXPECT_EQ(board.stop(0, kAnswerMs), 0);

    // The heartbeat sends its settings frame whatever it read; the download stops at a
    // table it cannot open, before any bus traffic.
    const std::vector<Bytes> sent = written(board.transfers());
    ASSERT_EQ(sent.size(), settings ? 1u : (c.target.followed ? 4u : 0u)) << board.out() << board.err();
    for (const Bytes& frame : sent)
        EXPECT_NE(Bytes(frame.begin(), frame.begin() + 3), Bytes(outside.begin(), outside.begin() + 3))
            << "the outside file's bytes reached the MSP";
    if (c.target.followed) {
        EXPECT_EQ(Bytes(sent.front().begin(), sent.front().begin() + static_cast<long>(inside.size())), inside);
        EXPECT_EQ(board.err(), "");
    } else {
        EXPECT_EQ(board.err(), settings ? kSetsWarning : kScOpenError);
        if (settings) {
            EXPECT_EQ(sent.front(), Bytes(20, 0));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkElsewhere, ::testing::ValuesIn(outsideCases()), table_case::name);

}  // namespace
}  // namespace e2e
