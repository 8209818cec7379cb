// Single-instance guard against the real process table: which command lines count as vadok,
// what the daemon logs while it counts, and a second daemon started beside a running one.
#include "table_case.h"
#include "call_log.h"
#include "fixture.h"

#include <algorithm>

namespace e2e {
namespace {

using table_case::operator<<;

const std::string kAlreadyRunning = "VADOK Already Running \n";

// The numbers of the leading "pid=" lines of a daemon's standard output.
std::vector<int> pidLines(const std::string& out) {
    std::vector<int> pids;
    for (const std::string& l : lines(out)) {
        // Reading ends at the first other line, so a later pid= is not counted, and output that
        // opens with something else gives an empty list.
        if (l.compare(0, 4, "pid=") != 0)
            break;
        pids.push_back(std::stoi(l.substr(4)));
    }
    return pids;
}

struct Neighbours {
    const char* name;
    std::string daemonName;                      // empty: started as vadok
    std::vector<std::vector<std::string>> argv;  // stand-in processes beside it
    bool counted;                                // some stand-in counts as a running vadok
};

class InstanceCount : public BoardTest, public ::testing::WithParamInterface<Neighbours> {};

TEST_P(InstanceCount, refuses_to_start_only_beside_a_process_named_vadok) {
    const Neighbours& n = GetParam();
    board.start({n.daemonName, n.argv, {}});
    const bool selfCounted = n.daemonName.empty();
    // bare_name gives 1 + 1 = 2 and a refusal; other_name_beside_vadok gives 0 + 1 = 1, so that
    // daemon starts although a vadok is running.
    const std::size_t matches = (selfCounted ? 1u : 0u) + (n.counted ? 1u : 0u);
    if (matches >= 2) {
        ASSERT_EQ(board.waitExit(), 1) << board.err();
        EXPECT_TRUE(endsWith(board.out(), kAlreadyRunning)) << board.out();
        EXPECT_TRUE(board.calls().empty()) << "hardware touched before the guard refused";
    } else {
        ASSERT_TRUE(board.settle()) << board.out() << board.err();
        EXPECT_EQ(count(board.out(), "VADOK Already Running"), 0u);
        EXPECT_EQ(board.calls(), kStartUpCalls);
    }
    // The guard's lines come first, one per match, and name the daemon itself when it counts.
    const std::vector<int> pids = pidLines(board.out());
    EXPECT_EQ(pids.size(), matches) << board.out();
    const bool selfListed = std::find(pids.begin(), pids.end(), board.daemonPid()) != pids.end();
    EXPECT_EQ(selfListed, selfCounted) << board.out();
    // Besides the pid lines a refusal prints one line and a start three: 2 + 1 = 3 for bare_name,
    // 1 + 3 = 4 for alone.
    EXPECT_EQ(lines(board.out()).size(), pids.size() + (matches >= 2 ? 1 : 3)) << board.out();
    if (board.running())
        stopDaemon();
}

// The rows pin down the match: in the first word, up to any newline, the part after the last slash
// must be exactly vadok. /opt/vadok/ leaves nothing after its slash, and the row with vadok-old
// before the newline is judged by that name.
INSTANTIATE_TEST_SUITE_P(
    InstanceGuard, InstanceCount,
    ::testing::Values(Neighbours{"alone", "", {}, false}, Neighbours{"alone_under_other_name", "msp-bridge", {}, false},
                      Neighbours{"other_name_beside_vadok", "msp-bridge", {{"vadok"}}, true},
                      Neighbours{"bare_name", "", {{"vadok"}}, true},
                      Neighbours{"relative_path", "", {{"./vadok"}}, true},
                      Neighbours{"full_path_with_arguments", "", {{"/usr/local/bin/vadok", "--debug"}}, true},
                      Neighbours{"first_line_of_word_with_newline", "", {{"/usr/bin/vadok\n/tmp/x"}}, true},
                      Neighbours{"upper_case", "", {{"VADOK"}}, false},
                      Neighbours{"script_suffix", "", {{"vadok.sh"}}, false},
                      Neighbours{"longer_name", "", {{"/usr/sbin/vadokd"}}, false},
                      Neighbours{"name_then_blank_in_one_word", "", {{"vadok --foreground"}}, false},
                      Neighbours{"name_as_later_word", "", {{"less", "/var/log/vadok"}, {"tail", "vadok"}}, false},
                      Neighbours{"trailing_slash", "", {{"/opt/vadok/"}}, false},
                      Neighbours{"name_after_newline", "", {{"vadok-old\n/vadok"}}, false},
                      Neighbours{"many_unrelated", "", {{"sh"}, {"lighttpd", "-D"}, {"vadok-nsinit"}}, false}),
    table_case::name);

using InstanceGuard = BoardTest;

TEST_F(InstanceGuard, second_daemon_exits_and_first_keeps_running) {
    startDaemon();
    // Taken before the second start, so that the comparison below shows the first daemon printed
    // nothing because of it.
    const std::string firstOut = board.out();
    const int second = board.startBeside(0);
    ASSERT_EQ(board.waitExit(second), 1) << board.err(second);

    const std::vector<int> pids = pidLines(board.out(second));
    ASSERT_EQ(pids.size(), 2u) << board.out(second);
    EXPECT_NE(std::find(pids.begin(), pids.end(), board.daemonPid(0)), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), board.daemonPid(second)), pids.end());
    EXPECT_EQ(lines(board.out(second)).size(), 3u) << board.out(second);
    EXPECT_TRUE(endsWith(board.out(second), kAlreadyRunning)) << board.out(second);
    EXPECT_EQ(board.err(second), "");
    EXPECT_TRUE(board.calls(second).empty());

    // The first one still holds its lines and serves edges.
    EXPECT_TRUE(board.running(0));
    EXPECT_EQ(board.out(0), firstOut);
    board.queueRead(ramp(80));
    edgeAndSettle(kHeartbeatLine);
    EXPECT_EQ(count(board.out(0), "GPIO4 rising edge detected"), 1u);
    stopDaemon();
}

}  // namespace
}  // namespace e2e
