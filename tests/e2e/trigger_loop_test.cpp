// The trigger loop: which edges are served in which pass and order, confirmation of lines 22
// and 27, the pulse command on line 17, and how the loop ends.
#include "table_case.h"
#include "call_log.h"
#include "fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace e2e {
namespace {

using table_case::operator<<;

constexpr long kPulseUs = 2'000'000;
constexpr int kShortWaitMs = 20;  // lets idle passes follow each other quickly

struct Row {
    unsigned line;
    const char* edge;
    const char* confirmed;
    const char* glitch;
    std::string operationCall;  // the first bus call of the line's exchange
};

const Row kHeartbeat{4, "GPIO4 rising edge detected → do I2C transaction\n", "", "", busRead(80)};
const Row kReadBack{22, "GPIO22 rising edge detected → ACTION C\n", "GPIO22 confirmed HIGH, proceeding with I2C\n",
                    "GPIO22 was LOW after event → glitch ignored\n", busRead(234)};
// The exchange of this row starts with a write, and that write needs the calibration files
// LoopTest::SetUp creates.
const Row kDownload{27, "GPIO27 rising edge detected → WRITE CalFiles to I2C\n",
                    "GPIO27 confirmed HIGH, proceeding with I2C write\n",
                    "GPIO27 was LOW after event → glitch ignored\n", busWrite(234)};

// googletest finds this function by argument-dependent lookup and uses it to show a Row parameter
// in its messages.
void PrintTo(const Row& r, std::ostream* os) {
    *os << "line " << r.line;
}

// What the daemon wrote to standard output after start-up.
std::string loopOut(const std::string& out) {
    // Cutting at the end of the waiting line lets tests compare the loop's output exactly, without
    // the pid and start-up lines. If the waiting line never came, the result is empty.
    const std::size_t p = out.find(kWaitingLine);
    return p == std::string::npos ? std::string() : out.substr(p + kWaitingLine.size());
}

// Adds to the board fixture the two things the loop tests lean on: counting waits to know that a
// pass is over, and using the pulse's sleep as a window in which edges can pile up.
class LoopTest : public BoardTest {
protected:
    void SetUp() override {
        // Complete calibration files, so that a download writes to the bus.
        spit(calFile("sc.csv"), csvLine(ramp(234)));
        spit(calFile("lc.csv"), csvLine(ramp(234)));
        spit(calFile("ph.csv"), csvLine(ramp(72)));
        spit(calFile("calTrg.csv"), csvLine(ramp(36)));
    }

    std::string pulseFile() const { return ramdisk("gpio17.txt"); }

    // Waits until the pass that starts after now has finished.
    void awaitFullPass() {
        // One more wait is not enough, since the pass under way may already have looked for the
        // pulse file. With w = 5, the pass after wait 5 may be half done; wait 6 starts a fresh
        // one, and reaching wait 7 proves that this one ran to its end.
        const int w = board.waits();
        ASSERT_TRUE(board.waitFor([&] { return board.waitsLocked(0) >= w + 2; }));
    }

    // Starts the daemon so that the given edges all queue up during one pulse and are pending
    // together at the next wait.
    void startWithEdgesDuringPulse(const std::vector<unsigned>& edges) {
        // Creating the pulse file raises no edge, so the daemon finds it only in a pass that
        // follows a timed-out wait. A short time-out brings that pass on soon.
        board.waitTimeoutMs(kShortWaitMs);
        // The hook stays installed after this function returns, so it holds its own copy of edges.
        // The exchange on queued lets only the first pulse add edges; a later one would otherwise
        // queue the whole list again.
        board.onSleep = [this, edges](long us) {
            if (us == kPulseUs && !queued.exchange(true))
                for (unsigned line : edges)
                    board.edge(line);
        };
        startDaemon();
        spit(pulseFile(), "");
        // The edges must exist before settling means anything: until the hook has run, the daemon
        // may simply be idle with the pulse still to come.
        ASSERT_TRUE(board.waitFor([&] { return queued.load(); }));
        ASSERT_TRUE(board.settle());
    }

    // One-shot flag shared by a board hook and the test body, atomic because the hook sets it
    // while the test polls it. A test that installs its own hook may use it for the same purpose.
    std::atomic<bool> queued{false};
};

using TriggerLoop = LoopTest;

// The edge is raised with the line's level at 0. The expected run of calls is wait, event read,
// 80-byte bus read, 20-byte bus write, wait, which leaves no room for a level check.
TEST_F(TriggerLoop, heartbeat_edge_runs_exchange_at_once_even_if_line_is_low) {
    startDaemon();
    edgeAndSettle(kHeartbeatLine, 0);
    const std::vector<std::string> calls = board.calls();
    const std::size_t at = indexOf(calls, eventRead(kHeartbeatLine));
    ASSERT_NE(at, kNone);
    // The checks below index up to at + 3, so a short log has to end the test here.
    ASSERT_LT(at + 3, calls.size());
    EXPECT_EQ(calls[at - 1], kWait);
    EXPECT_EQ(calls[at + 1], busRead(80));
    EXPECT_EQ(calls[at + 2], busWrite(20));
    EXPECT_EQ(calls[at + 3], kWait);
    EXPECT_EQ(countOf(calls, getValues(kHeartbeatLine)), 0u);
    EXPECT_TRUE(board.sleeps().empty());
    EXPECT_EQ(count(board.out(), kHeartbeat.edge), 1u);
    stopDaemon();
}

TEST_F(TriggerLoop, pending_lines_are_served_4_then_22_then_27_in_one_pass) {
    // The edges are raised in the order 27, 22, 4, the reverse of the expected service, so the
    // order seen cannot come from the order of arrival.
    startWithEdgesDuringPulse({kDownloadLine, kReadBackLine, kHeartbeatLine});
    stopDaemon();
    const std::vector<std::string> calls = board.calls();
    const std::size_t pulseEnd = indexOf(calls, setValues(17, 0));
    ASSERT_NE(pulseEnd, kNone);
    // The searches start at the end of the pulse, because the edges were queued while it lasted
    // and can be read only after it.
    const std::size_t hb = indexOf(calls, eventRead(kHeartbeatLine), pulseEnd);
    const std::size_t rb = indexOf(calls, eventRead(kReadBackLine), pulseEnd);
    const std::size_t dl = indexOf(calls, eventRead(kDownloadLine), pulseEnd);
    ASSERT_NE(hb, kNone);
    ASSERT_NE(rb, kNone);
    ASSERT_NE(dl, kNone);
    EXPECT_LT(hb, rb);
    EXPECT_LT(rb, dl);
    EXPECT_EQ(calls[pulseEnd + 1], kWait);
    EXPECT_FALSE(waitBetween(calls, pulseEnd + 1, dl)) << "the three lines took more than one pass";
    // Each exchange runs to its end before the next line is read.
    EXPECT_LT(indexOf(calls, kHeartbeat.operationCall, hb), rb);
    EXPECT_LT(indexOf(calls, kReadBack.operationCall, rb), dl);
    EXPECT_NE(indexOf(calls, kDownload.operationCall, dl), kNone);

    const std::string out = board.out();
    EXPECT_LT(out.find(kHeartbeat.edge), out.find(kReadBack.edge));
    EXPECT_LT(out.find(kReadBack.confirmed), out.find(kDownload.edge));
    EXPECT_NE(out.find(kDownload.confirmed), std::string::npos);
}

// A pass takes one event from a line even when more are queued. Three edges therefore give three
// event reads, each followed at once by its own exchange and separated from the next by a wait.
TEST_F(TriggerLoop, each_queued_heartbeat_edge_gets_its_own_pass) {
    startWithEdgesDuringPulse({kHeartbeatLine, kHeartbeatLine, kHeartbeatLine});
    stopDaemon();
    const std::vector<std::string> calls = board.calls();
    const std::vector<std::size_t> reads = positionsOf(calls, eventRead(kHeartbeatLine));
    ASSERT_EQ(reads.size(), 3u);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(calls[reads[i] + 1], kHeartbeat.operationCall);
        if (i > 0) {
            EXPECT_TRUE(waitBetween(calls, reads[i - 1], reads[i])) << "two events read in one pass";
        }
    }
    EXPECT_EQ(countOf(calls, kHeartbeat.operationCall), 3u);
    EXPECT_EQ(count(board.out(), kHeartbeat.edge), 3u);
}

TEST_F(TriggerLoop, a_line_queues_sixteen_events_and_drops_the_newest_beyond) {
    // All 40 edges arrive within one sleep, so the daemon reads none in between. The queue keeps
    // 16, which are served one by one, and 40 - 16 = 24 are counted as dropped.
    startWithEdgesDuringPulse(std::vector<unsigned>(40, kHeartbeatLine));
    stopDaemon();
    EXPECT_EQ(countOf(board.calls(), eventRead(kHeartbeatLine)), 16u);
    EXPECT_EQ(count(board.out(), kHeartbeat.edge), 16u);
    EXPECT_EQ(board.droppedEvents(), 24);
}

TEST_F(TriggerLoop, level_is_read_when_its_row_is_served_not_at_the_edge) {
    // Line 22 falls while the heartbeat of the same pass talks to the MSP.
    board.onRead = [this](std::size_t asked) {
        if (asked == 80)
            board.setLevel(kReadBackLine, 0);
        // The bus read fails with EREMOTEIO: the test needs only the moment of the read, not a
        // frame.
        return sim::BusAnswer{-1, EREMOTEIO, {}};
    };
    startWithEdgesDuringPulse({kReadBackLine, kHeartbeatLine});
    stopDaemon();
    const std::string out = loopOut(board.out());
    // The two texts are joined to require that the glitch line directly follows the edge line.
    EXPECT_NE(out.find(std::string(kReadBack.edge) + kReadBack.glitch), std::string::npos) << out;
    EXPECT_EQ(count(out, kReadBack.confirmed), 0u);
    EXPECT_EQ(countOf(board.calls(), kReadBack.operationCall), 0u);
}

TEST_F(TriggerLoop, edge_arriving_during_a_pass_waits_for_the_next_wait) {
    board.onRead = [this](std::size_t asked) {
        if (asked == 80 && !queued.exchange(true))
            board.edge(kReadBackLine);
        return sim::BusAnswer{-1, EREMOTEIO, {}};
    };
    startDaemon();
    edgeAndSettle(kHeartbeatLine);
    ASSERT_TRUE(board.settle());
    stopDaemon();
    const std::vector<std::string> calls = board.calls();
    const std::size_t hb = indexOf(calls, eventRead(kHeartbeatLine));
    const std::size_t rb = indexOf(calls, eventRead(kReadBackLine));
    ASSERT_NE(hb, kNone);
    ASSERT_NE(rb, kNone);
    EXPECT_TRUE(waitBetween(calls, hb, rb)) << "line 22 was served in the pass that began before its edge";
    EXPECT_NE(indexOf(calls, kReadBack.operationCall, rb), kNone);
}

// ---- confirmation of lines 22 and 27 ----

enum class Level { High, Low, Unreadable };

// One case of the level check: the line, the calls and texts expected of it, and what reading its
// level gives after the edge.
struct Confirmation {
    const char* name;
    Row row;
    Level level;
};

class LineConfirmation : public LoopTest, public ::testing::WithParamInterface<Confirmation> {};

// Each case shares the same start: event read, 100 µs sleep, level read. The call after these, at
// + 3, shows the decision: the line's bus operation if it read high, otherwise the next wait.
TEST_P(LineConfirmation, operation_runs_only_when_line_reads_high) {
    const Confirmation& c = GetParam();
    // Only one read fails, and the edge itself is raised with level 1, so the failed read is all
    // that sets this case apart from the high one.
    if (c.level == Level::Unreadable)
        board.fail("get_values", static_cast<int>(c.row.line), EIO, 1);
    startDaemon();
    edgeAndSettle(c.row.line, c.level == Level::Low ? 0 : 1);
    // The logs are copied while the daemon is idle again, so nothing written as it stops can enter
    // the exact comparisons below.
    const std::vector<std::string> calls = board.calls();
    const std::string out = loopOut(board.out());
    const std::string err = board.err();
    stopDaemon();

    const std::size_t at = indexOf(calls, eventRead(c.row.line));
    ASSERT_NE(at, kNone);
    ASSERT_LT(at + 3, calls.size());
    EXPECT_EQ(calls[at + 1], sleepFor(100));
    EXPECT_EQ(calls[at + 2], getValues(c.row.line));
    EXPECT_EQ(countOf(calls, eventRead(c.row.line)), 1u);
    switch (c.level) {
        case Level::High:
            EXPECT_EQ(calls[at + 3], c.row.operationCall);
            EXPECT_TRUE(startsWith(out, std::string(c.row.edge) + c.row.confirmed)) << out;
            EXPECT_EQ(count(err, "gpiod_line_get_value"), 0u);
            break;
        case Level::Low:
            EXPECT_EQ(calls[at + 3], kWait);
            EXPECT_EQ(out, std::string(c.row.edge) + c.row.glitch);
            EXPECT_EQ(err, "");
            break;
        // An unreadable level counts neither as high nor as a glitch: standard output holds the
        // edge line alone, the error goes to standard error, and the bus is left alone.
        case Level::Unreadable:
            EXPECT_EQ(calls[at + 3], kWait);
            EXPECT_EQ(out, c.row.edge);
            EXPECT_EQ(err, "gpiod_line_get_value: Input/output error\n");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(TriggerLoop, LineConfirmation,
                         ::testing::Values(Confirmation{"read_back_high", kReadBack, Level::High},
                                           Confirmation{"read_back_glitch", kReadBack, Level::Low},
                                           Confirmation{"read_back_unreadable", kReadBack, Level::Unreadable},
                                           Confirmation{"download_high", kDownload, Level::High},
                                           Confirmation{"download_glitch", kDownload, Level::Low},
                                           Confirmation{"download_unreadable", kDownload, Level::Unreadable}),
                         table_case::name);

class FailedEventRead : public LoopTest, public ::testing::WithParamInterface<Row> {};

// The wait has already reported the edge, so failing to fetch its event does not cancel the work.
// The failed read still appears in the call log, which is why it can serve as the starting point
// of the search.
TEST_P(FailedEventRead, edge_is_served_as_usual) {
    const Row& row = GetParam();
    board.fail("event_read", static_cast<int>(row.line), EIO, 1);
    startDaemon();
    edgeAndSettle(row.line);
    stopDaemon();
    const std::vector<std::string> calls = board.calls();
    const std::size_t at = indexOf(calls, eventRead(row.line));
    ASSERT_NE(at, kNone);
    EXPECT_NE(indexOf(calls, row.operationCall, at), kNone);
    const std::string out = loopOut(board.out());
    EXPECT_TRUE(startsWith(out, row.edge)) << out;
    if (row.line != kHeartbeatLine) {
        EXPECT_EQ(count(out, row.confirmed), 1u);
    }
}

// A Row has no name field, so the test names are built from the line number, such as line_22.
INSTANTIATE_TEST_SUITE_P(TriggerLoop, FailedEventRead, ::testing::Values(kHeartbeat, kReadBack, kDownload),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return "line_" + std::to_string(info.param.line);
                         });

// ---- the pulse command ----

class PulseCommand : public LoopTest {
protected:
    void SetUp() override {
        // The base version writes the calibration files; overriding it without this call would
        // leave them out.
        LoopTest::SetUp();
        // These tests ask for pulses by creating a file, which wakes no wait, so the time-out
        // decides how soon the request is noticed.
        board.waitTimeoutMs(kShortWaitMs);
    }
};

// The request is deleted just before line 17 rises, so nothing that can block comes
// between HIGH and LOW but the sleep.
TEST_F(PulseCommand, idle_pass_removes_file_then_pulses_line_17) {
    // The value -1 means that the hook never ran, which keeps a missing pulse apart from an
    // observed 0. The hooks refer to these locals, so the daemon is stopped before the test
    // returns.
    std::atomic<int> presentAtHigh{-1}, presentAtSleep{-1}, levelAtSleep{-1};
    board.onSetValue = [&](unsigned line, int value) {
        if (line == kPulseLine && value == 1)
            presentAtHigh = exists(pulseFile());
    };
    board.onSleep = [&](long us) {
        if (us == kPulseUs) {
            presentAtSleep = exists(pulseFile());
            levelAtSleep = board.level(kPulseLine);
        }
    };
    startDaemon();
    spit(pulseFile(), "1\n");
    awaitFullPass();
    stopDaemon();

    EXPECT_EQ(presentAtHigh, 0);
    EXPECT_EQ(presentAtSleep, 0);
    EXPECT_EQ(levelAtSleep, 1);
    EXPECT_EQ(board.level(kPulseLine), 0);
    EXPECT_FALSE(exists(pulseFile()));
    const std::vector<std::string> calls = board.calls();
    const std::size_t high = indexOf(calls, setValues(17, 1));
    ASSERT_NE(high, kNone);
    ASSERT_LT(high + 2, calls.size());
    // A wait directly before HIGH shows that the pulse came from an idle pass, with no trigger
    // line served first.
    EXPECT_EQ(calls[high - 1], kWait);
    EXPECT_EQ(calls[high + 1], sleepFor(2000000));
    EXPECT_EQ(calls[high + 2], setValues(17, 0));
    EXPECT_EQ(countOf(calls, setValues(17, 1)), 1u);
    EXPECT_EQ(countOf(calls, eventRead(kHeartbeatLine)) + countOf(calls, eventRead(kReadBackLine)) +
                  countOf(calls, eventRead(kDownloadLine)),
              0u);
    // One line as the pulse begins, nothing when it ends.
    EXPECT_EQ(loopOut(board.out()), "GPIO17 HIGH\n");
}

TEST_F(PulseCommand, request_made_during_an_exchange_is_served_in_the_same_pass) {
    board.onRead = [this](std::size_t asked) {
        if (asked == 80)
            spit(pulseFile(), "");
        return sim::BusAnswer{-1, EREMOTEIO, {}};
    };
    startDaemon();
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();
    const std::vector<std::string> calls = board.calls();
    const std::size_t hb = indexOf(calls, eventRead(kHeartbeatLine));
    const std::size_t high = indexOf(calls, setValues(17, 1));
    ASSERT_NE(hb, kNone);
    ASSERT_NE(high, kNone);
    EXPECT_LT(hb, high);
    EXPECT_FALSE(waitBetween(calls, hb, high));
    EXPECT_FALSE(exists(pulseFile()));
}

TEST_F(PulseCommand, request_renewed_during_pulse_gives_second_pulse_after_a_wait) {
    std::atomic<int> pulses{0};
    board.onSleep = [&](long us) {
        // The counter grows with each pulse, but only the first one renews the request. The daemon
        // removed the first file before raising the line, so this one is a new request and not a
        // leftover.
        if (us == kPulseUs && pulses++ == 0)
            spit(pulseFile(), "");
    };
    startDaemon();
    spit(pulseFile(), "");
    // The count reaches 2 as the second sleep begins; settling afterwards lets that pulse finish
    // before the daemon is stopped.
    ASSERT_TRUE(board.waitFor([&] { return pulses.load() >= 2; }));
    ASSERT_TRUE(board.settle());
    stopDaemon();
    const std::vector<std::string> calls = board.calls();
    const std::vector<std::size_t> highs = positionsOf(calls, setValues(17, 1));
    ASSERT_EQ(highs.size(), 2u);
    const std::size_t low = indexOf(calls, setValues(17, 0), highs[0]);
    ASSERT_LT(low, highs[1]);
    // Waiting between two pulses gives pending trigger lines their turn, so a request that keeps
    // coming back cannot shut them out.
    EXPECT_TRUE(waitBetween(calls, low, highs[1])) << "line 17 went HIGH again without a wait";
    EXPECT_EQ(count(board.out(), "GPIO17 HIGH\n"), 2u);
    EXPECT_FALSE(exists(pulseFile()));
}

TEST_F(PulseCommand, request_that_cannot_be_removed_gives_one_pulse_until_replaced) {
    // A directory cannot be unlinked; the same directory asks for one pulse only.
    ASSERT_EQ(::mkdir(pulseFile().c_str(), 0755), 0);
    startDaemon();
    // Several passes find the same directory still in place; if presence alone counted, each of
    // them would pulse again.
    for (int i = 0; i < 3; ++i)
        awaitFullPass();
    // Heartbeats keep their pace: no pulse between them.
    edgeAndSettle(kHeartbeatLine);
    edgeAndSettle(kHeartbeatLine);
    // Marks the place in the call log that separates the first request from its replacements: the
    // second pulse must lie at or beyond it.
    const std::size_t afterHeartbeats = board.calls().size();

    // Another object at the path is a new request.
    const std::string other = ramdisk("other");
    // The replacement is made while the old directory still exists, so the two are distinct
    // objects. Renaming it over the path leaves no moment when the path is empty, so the daemon
    // must notice the change of object itself.
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(::rename(other.c_str(), pulseFile().c_str()), 0);
    awaitFullPass();
    awaitFullPass();
    // So is the path found empty and then filled again.
    ASSERT_EQ(::rmdir(pulseFile().c_str()), 0);
    // This pass lets the daemon see the path empty. Without it the directory could be removed and
    // made again between two looks, and a file system may give the new one the old inode number.
    awaitFullPass();
    ASSERT_EQ(::mkdir(pulseFile().c_str(), 0755), 0);
    awaitFullPass();
    awaitFullPass();
    stopDaemon();

    const std::vector<std::string> calls = board.calls();
    const std::vector<std::size_t> highs = positionsOf(calls, setValues(kPulseLine, 1));
    // One pulse each for the first directory, the one renamed over it and the one made after the
    // path was empty.
    ASSERT_EQ(highs.size(), 3u);
    EXPECT_LT(highs[0], indexOf(calls, busRead(80)));
    EXPECT_GE(highs[1], afterHeartbeats);
    EXPECT_EQ(countOf(calls, kPulseSleep), 3u);
    EXPECT_EQ(count(board.out(), "GPIO17 HIGH\n"), 3u);
    // Three messages for three pulses: the removal is not tried again on every pass while the same
    // object stays.
    EXPECT_EQ(count(board.err(), "unlink: Is a directory\n"), 3u);
    EXPECT_EQ(board.level(kPulseLine), 0);
}

// A kind of object placed at the pulse path and what should come of it. Of the kinds listed below,
// only the directory outlasts its pulse, because unlink cannot remove it.
struct Request {
    const char* name;
    void (*make)(const std::string& path);
    bool pulses;
    bool remains;  // still there after the pulse
};

class PulseRequest : public PulseCommand, public ::testing::WithParamInterface<Request> {};

TEST_P(PulseRequest, only_presence_of_the_path_counts) {
    const Request& r = GetParam();
    startDaemon();
    r.make(pulseFile());
    awaitFullPass();
    ASSERT_TRUE(board.settle());
    stopDaemon();
    const std::size_t highs = countOf(board.calls(), setValues(17, 1));
    EXPECT_EQ(highs > 0, r.pulses);
    EXPECT_EQ(count(board.out(), "GPIO17 HIGH\n"), highs);
    EXPECT_EQ(exists(pulseFile()), r.remains);
    EXPECT_EQ(board.level(kPulseLine), 0);
}

INSTANTIATE_TEST_SUITE_P(
    TriggerLoop, PulseRequest,
    ::testing::Values(
        Request{"empty_file", [](const std::string& p) { spit(p, ""); }, true, false},
        // A reader would block on a FIFO nobody writes to: the contents are never read.
        Request{"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true, false},
        Request{"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, true, true},
        // A link is an object at the path like any other: its target is never looked up.
        Request{"link_to_nothing", [](const std::string& p) { ASSERT_EQ(::symlink("absent", p.c_str()), 0); }, true,
                false},
        Request{"link_out_of_the_folder",
                [](const std::string& p) { ASSERT_EQ(::symlink("/proc/self/root/etc", p.c_str()), 0); }, true, false}),
    table_case::name);

// ---- the end of the loop ----

using LoopEnd = LoopTest;

// A wait that fails ends the loop in the orderly way: the error is reported, the shut-down calls
// follow the last wait, and the status is 0, unlike the hang-up case below.
TEST_F(LoopEnd, interrupted_wait_closes_bus_and_chip_with_status_0) {
    startDaemon();
    // The next wait fails, once the one in progress has timed out.
    board.fail("poll", -1, EINTR, 1);
    EXPECT_EQ(board.waitExit(0, 20000), 0);
    const std::vector<std::string> calls = board.calls();
    std::vector<std::string> end = {kWait};
    end.insert(end.end(), kShutDownCalls.begin(), kShutDownCalls.end());
    ASSERT_GE(calls.size(), end.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(end.size()), calls.end()), end);
    EXPECT_EQ(board.err(), "poll: Interrupted system call\n");
}

TEST_F(LoopEnd, failed_first_wait_ends_with_status_0) {
    // Set before the start, so that the first wait already fails. The shut-down calls must then
    // follow the start-up calls directly, with nothing served between them.
    board.fail("poll", -1, ENOMEM);
    board.start();
    EXPECT_EQ(board.waitExit(), 0);
    std::vector<std::string> expected = kStartUpCalls;
    expected.insert(expected.end(), kShutDownCalls.begin(), kShutDownCalls.end());
    EXPECT_EQ(board.calls(), expected);
    EXPECT_EQ(board.err(), "poll: Cannot allocate memory\n");
    EXPECT_TRUE(endsWith(board.out(), kWaitingLine)) << board.out();
}

// A hang-up gives status 1, but the same shut-down calls are still made. The line's event is not
// read, since the wait reported an error and not an edge.
TEST_F(LoopEnd, hung_up_trigger_line_stops_the_daemon) {
    startDaemon();
    board.hangUp(kDownloadLine);
    EXPECT_EQ(board.waitExit(), 1);
    const std::vector<std::string> calls = board.calls();
    ASSERT_GE(calls.size(), kShutDownCalls.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(kShutDownCalls.size()), calls.end()),
              kShutDownCalls);
    EXPECT_EQ(countOf(calls, eventRead(kDownloadLine)), 0u);
    EXPECT_EQ(board.err(), "GPIO27 event descriptor reported an error or hang-up → stopping\n");
}

}  // namespace
}  // namespace e2e
