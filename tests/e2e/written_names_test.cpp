// Whatever stands at the names the daemon writes through a temporary file (the counters
// under /run/vadok, the outcome file in the ramdisk folder): a FIFO, a hard link, a symbolic
// link or a directory never stops a heartbeat, never holds up a stop, and never changes a
// file elsewhere.
#include "table_case.h"
#include "exchange_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace e2e {
namespace {

using table_case::operator<<;
namespace fs = std::filesystem;

constexpr int kAnswerMs = 3000;  // an edge served, a stop answered: far longer than it takes
const std::string kElsewhereText = "a file of someone else's\n";

struct Written {
    const char* name;
    const char* file;  // in the folder
    bool counters;     // in the run folder; else in the ramdisk folder
};

struct Planted {
    const char* name;
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
};

const Written kWritten[] = {
    {"counters_temporary_name", ".vadok.prom.new", true},
    {"counters_file", "vadok.prom", true},
    {"outcome_temporary_name", ".outcomes.csv.new", false},
    {"outcome_file", "outcomes.csv", false},
};

const Planted kPlanted[] = {
    {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
    {"hard_link", [](const std::string& p, const std::string& e) { fs::create_hard_link(e, p); }},
    {"symbolic_link", [](const std::string& p, const std::string& e) { fs::create_symlink(e, p); }},
    {"directory", [](const std::string& p, const std::string&) { fs::create_directory(p); }},
};

struct Case {
    std::string name;
    Written at;
    Planted what;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Written& w : kWritten)
        for (const Planted& p : kPlanted)
            all.push_back({std::string(w.name) + "_" + p.name, w, p});
    return all;
}

class WrittenName : public BoardTest, public ::testing::WithParamInterface<Case> {
protected:
    std::string runDir() const { return board.dir() + "/run-vadok"; }
    std::string elsewhere() const { return board.dir() + "/elsewhere.txt"; }
    std::string target() const {
        const Case& c = GetParam();
        return (c.at.counters ? runDir() : board.ramdisk()) + "/" + c.at.file;
    }
    // Planted again where the daemon cleared it, so that the next write meets it too.
    void plant() {
        if (!exists(target()))
            GetParam().what.plant(target(), elsewhere());
    }
    // One edge served within kAnswerMs.
    bool served(unsigned line, unsigned char seed) {
        if (line == kHeartbeatLine)
            board.queueRead(ramp(80, seed));
        const int before = board.waits();
        board.edge(line);
        return board.waitFor([&] { return board.waitsLocked(0) > before; }, kAnswerMs) && board.settle(0, kAnswerMs);
    }
};

TEST_P(WrittenName, stops_no_heartbeat_and_no_stop_and_changes_nothing_elsewhere) {
    ASSERT_EQ(::mkdir(runDir().c_str(), 0755), 0);
    spit(ramdisk("sets.csv"), "1,2,3\n");
    spit(elsewhere(), kElsewhereText);
    ASSERT_EQ(::chmod(elsewhere().c_str(), 0600), 0);
    struct stat before = {};
    ASSERT_EQ(::stat(elsewhere().c_str(), &before), 0);
    plant();

    sim::StartOptions options;
    options.runDir = runDir();
    board.start(options);
    ASSERT_TRUE(board.settle(0, kAnswerMs)) << "the daemon never reached its wait\n" << board.out() << board.err();
    for (unsigned char seed = 1; seed <= 3; ++seed) {
        plant();
        ASSERT_TRUE(served(kHeartbeatLine, seed)) << "heartbeat " << int(seed) << " not served";
        // The read-back writes the outcome file.
        plant();
        ASSERT_TRUE(served(kReadBackLine, seed)) << "read-back " << int(seed) << " not served";
    }
    plant();  // the stop writes the counters once more
    EXPECT_EQ(board.stop(0, kAnswerMs), 0) << "SIGTERM not answered";
    EXPECT_EQ(count(board.out(), "Sent 20 bytes to the MSP\n"), 3u);

    struct stat after = {};
    ASSERT_EQ(::stat(elsewhere().c_str(), &after), 0);
    EXPECT_EQ(slurp(elsewhere()), kElsewhereText) << "written through a link";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // Where the daemon could clear the name, its file is its own regular file.
    const std::string file = GetParam().at.counters ? runDir() + "/vadok.prom" : ramdisk("outcomes.csv");
    struct stat st = {};
    if (std::string(GetParam().what.name) != "directory") {
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Written, WrittenName, ::testing::ValuesIn(cases()), table_case::name);

}  // namespace
}  // namespace e2e
