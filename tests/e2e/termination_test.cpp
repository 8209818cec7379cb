// How the daemon ends and how its log leaves it, with its output on pipes as under a
// service manager: stop signals wait for the exchange or pulse in progress, a log reader
// that goes away stops nothing, and no line waits in a buffer while the daemon is idle.
#include "table_case.h"
#include "call_log.h"
#include "daemon_proc.h"
#include "exchange_helpers.h"

#include <signal.h>

#include <atomic>

namespace e2e {
namespace {

using table_case::operator<<;

constexpr long kPulseUs = 2'000'000;
const std::string kGlitch = "GPIO22 was LOW after event → glitch ignored\n";

sim::StartOptions onPipes() {
    sim::StartOptions options;
    options.pipes = true;
    return options;
}

struct Stop {
    const char* name;
    int sig;
    bool duringPulse;
};

class StopSignal : public BoardTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(StopSignal, ends_with_status_0_after_what_is_in_progress) {
    const Stop& c = GetParam();
    std::atomic<bool> sent{false};
    if (c.duringPulse) {
        board.onSleep = [&](long us) {
            if (us == kPulseUs && !sent.exchange(true))
                ::kill(board.daemonHostPid(), c.sig);
        };
    }
    startDaemon(onPipes());
    const Bytes frame = ramp(80, 3);
    board.queueRead(frame);
    edgeAndSettle(kHeartbeatLine);
    if (c.duringPulse)
        spit(ramdisk("gpio17.txt"), "");
    else
        ::kill(board.daemonHostPid(), c.sig);
    ASSERT_EQ(board.waitExit(), 0) << board.err();

    std::vector<std::string> tail{kWait};
    if (c.duringPulse)
        tail = {setValues(kPulseLine, 1), kPulseSleep, setValues(kPulseLine, 0), kWait};
    tail.insert(tail.end(), kShutDownCalls.begin(), kShutDownCalls.end());
    const std::vector<std::string> calls = board.calls();
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(tail.size()), calls.end()), tail);
    EXPECT_EQ(board.level(kPulseLine), 0);

    // The whole log arrived, the last lines included.
    const std::string out = board.out();
    EXPECT_NE(out.find(kWaitingLine), std::string::npos) << out;
    EXPECT_NE(out.find(dumpLine(frame) + "\n"), std::string::npos) << out;
    EXPECT_TRUE(endsWith(out, c.duringPulse ? "Sent 20 bytes to the MSP\nGPIO17 HIGH\n" : "Sent 20 bytes to the MSP\n"))
        << out;
    EXPECT_EQ(board.err(), "Warning: sets.csv not found, using default values\n");
}

INSTANTIATE_TEST_SUITE_P(
    Termination, StopSignal,
    ::testing::Values(Stop{"term_while_waiting", SIGTERM, false}, Stop{"int_while_waiting", SIGINT, false},
                      Stop{"hup_while_waiting", SIGHUP, false}, Stop{"term_during_pulse", SIGTERM, true},
                      Stop{"int_during_pulse", SIGINT, true}, Stop{"hup_during_pulse", SIGHUP, true}),
    table_case::name);

// A signal ignored when the daemon starts (nohup, a shell's background job) stays
// ignored; SIGTERM still ends it the orderly way.
struct Ignored {
    const char* name;
    int sig;
};

class IgnoredAtStart : public BoardTest, public ::testing::WithParamInterface<Ignored> {};

TEST_P(IgnoredAtStart, does_nothing_and_SIGTERM_still_ends_with_0) {
    sim::StartOptions options = onPipes();
    options.ignoredSignals = {GetParam().sig};
    startDaemon(options);
    // qemu-user keeps a handler of its own for a fatal signal even when it was ignored at
    // start, so the signal interrupts the wait it emulates (EINTR); a kernel of the board's
    // architecture discards it. Nothing of the daemon is shown there.
    if (runsUnderEmulator(board.daemonHostPid()))
        GTEST_SKIP() << "SKIPPED under qemu-user: an inherited ignored signal interrupts the emulated wait";
    ::kill(board.daemonHostPid(), GetParam().sig);
    // The next wait has seen the signal, if it could see it, by the time this edge is served.
    board.queueRead(ramp(80, 1));
    edgeAndSettle(kHeartbeatLine);
    board.queueRead(ramp(80, 2));
    edgeAndSettle(kHeartbeatLine);
    ASSERT_TRUE(board.running());
    ::kill(board.daemonHostPid(), SIGTERM);
    EXPECT_EQ(board.waitExit(), 0) << board.err();
    EXPECT_EQ(asked(board.transfers(), 'W'), (std::vector<std::size_t>{20, 20}));
}

INSTANTIATE_TEST_SUITE_P(Termination, IgnoredAtStart,
                         ::testing::Values(Ignored{"sighup_as_under_nohup", SIGHUP},
                                           Ignored{"sigint_as_a_background_job", SIGINT}),
                         table_case::name);

using StopInStartUp = BoardTest;
using LogPipe = BoardTest;

// A stop that comes while the daemon is still claiming its lines waits for the first wait:
// start-up completes, and the lines and the bus are released the orderly way.
TEST_F(StopInStartUp, sigterm_ends_with_0_at_the_first_wait) {
    std::atomic<bool> sent{false};
    board.onCall = [&](const std::string& call) {
        if (call == kPulseRequest && !sent.exchange(true))
            ::kill(board.daemonHostPid(), SIGTERM);
    };
    board.start(onPipes());
    ASSERT_EQ(board.waitExit(), 0) << board.err();
    EXPECT_TRUE(sent);
    std::vector<std::string> tail{kWait};
    tail.insert(tail.end(), kShutDownCalls.begin(), kShutDownCalls.end());
    const std::vector<std::string> calls = board.calls();
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(tail.size()), calls.end()), tail);
    EXPECT_TRUE(endsWith(board.out(), kWaitingLine)) << board.out();
}

TEST_F(LogPipe, reader_that_went_away_stops_nothing) {
    startDaemon(onPipes());
    board.closeOutputReader();
    board.queueRead(ramp(80, 1));
    edgeAndSettle(kHeartbeatLine);
    board.queueRead(ramp(80, 2));
    edgeAndSettle(kHeartbeatLine);
    EXPECT_TRUE(board.running());
    stopDaemon();
    EXPECT_EQ(asked(board.transfers(), 'R'), (std::vector<std::size_t>{80, 80}));
    EXPECT_EQ(asked(board.transfers(), 'W'), (std::vector<std::size_t>{20, 20}));
    EXPECT_EQ(slurp(ramdisk("status.csv")), csvLine(ramp(80, 2)));
}

TEST_F(LogPipe, lines_reach_it_before_the_daemon_waits_or_sleeps) {
    auto outHas = [this](const std::string& text) {
        return board.waitFor([&] { return board.outLocked(0).find(text) != std::string::npos; }, 5000);
    };
    std::atomic<int> highBeforeSleep{-1};
    board.onSleep = [&](long us) {
        if (us == kPulseUs && highBeforeSleep < 0)
            highBeforeSleep = outHas("GPIO17 HIGH\n");
    };
    startDaemon(onPipes());
    EXPECT_TRUE(outHas(kWaitingLine));
    edgeAndSettle(kReadBackLine, 0);
    EXPECT_TRUE(outHas(kGlitch));
    spit(ramdisk("gpio17.txt"), "");
    ASSERT_TRUE(board.waitFor([&] { return highBeforeSleep >= 0; }));
    EXPECT_EQ(highBeforeSleep, 1);
    stopDaemon();
}

}  // namespace
}  // namespace e2e
