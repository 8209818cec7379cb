// Start-up: the order in which lines and bus are claimed, its console lines, and every fatal step.
#include "table_case.h"
#include "call_log.h"
#include "fixture.h"

#include <functional>

namespace e2e {
namespace {

using table_case::operator<<;

const std::string kPulseLowLines = "GPIO17 set LOW\nGPIO17 current value = 0\n";

std::string pidLine(int pid) {
    return "pid=" + std::to_string(pid) + "\n";
}

using StartUp = BoardTest;

TEST_F(StartUp, start_claims_lines_then_bus_and_waits) {
    startDaemon();
    EXPECT_EQ(board.calls(), kStartUpCalls);
    EXPECT_EQ(board.out(), pidLine(board.daemonPid()) + kPulseLowLines + kWaitingLine);
    EXPECT_EQ(board.err(), "");
    EXPECT_EQ(board.level(kPulseLine), 0);
    stopDaemon();
}

TEST_F(StartUp, unreadable_pulse_line_is_reported_and_start_goes_on) {
    board.fail("get_values", kPulseLine, EIO, 1);
    startDaemon();
    EXPECT_EQ(board.calls(), kStartUpCalls);
    EXPECT_EQ(board.out(), pidLine(board.daemonPid()) + "GPIO17 set LOW\n" + kWaitingLine);
    EXPECT_EQ(board.err(), "Failed to read line value\n");
    stopDaemon();
}

struct FatalStep {
    const char* name;
    std::function<void(sim::Board&)> arrange;  // what goes wrong
    std::size_t callsMade;                     // how many of the start-up calls are made before it gives up
    const char* message;                       // all of standard error
    bool pulseClaimed;                         // line 17 was claimed and read back before the failure
    std::vector<std::string> cleanUp = {};     // calls the library makes as it gives up
};

std::function<void(sim::Board&)> failing(const char* call, int line = -1) {
    return [call, line](sim::Board& b) { b.fail(call, line); };
}

std::function<void(sim::Board&)> without(const char* node) {
    return [node](sim::Board& b) { b.withoutNode(node); };
}

// The number of start-up calls up to and including the first one equal to call.
std::size_t through(const std::string& call) {
    return indexOf(kStartUpCalls, call) + 1;
}

class StartUpFailure : public BoardTest, public ::testing::WithParamInterface<FatalStep> {};

TEST_P(StartUpFailure, stops_with_status_1_and_one_message) {
    const FatalStep& step = GetParam();
    step.arrange(board);
    board.start();
    ASSERT_EQ(board.waitExit(), 1) << board.err();

    std::vector<std::string> expected(kStartUpCalls.begin(), kStartUpCalls.begin() + static_cast<long>(step.callsMade));
    expected.insert(expected.end(), step.cleanUp.begin(), step.cleanUp.end());
    EXPECT_EQ(board.calls(), expected);
    EXPECT_EQ(board.err(), step.message);
    EXPECT_EQ(board.out(), pidLine(board.daemonPid()) + (step.pulseClaimed ? kPulseLowLines : ""));
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, StartUpFailure,
    ::testing::Values(
        FatalStep{"no_chip_node", without(sim::kChipNode), 0, "Failed to open GPIO chip\n", false},
        FatalStep{
            "chip_info", failing("chip_info"), through(kChipInfo), "Failed to open GPIO chip\n", false, {"chip_close"}},
        FatalStep{"pulse_line", failing("line_info", 17), through(lineInfo(17)), "Failed to get line 17\n", false},
        FatalStep{"pulse_request", failing("line_handle", 17), through(kPulseRequest),
                  "Failed to request line as output\n", false},
        // All three trigger lines are fetched before the one message.
        FatalStep{"line_4", failing("line_info", 4), through(lineInfo(22)), "Failed to get one or more GPIO lines\n",
                  true},
        FatalStep{"line_27", failing("line_info", 27), through(lineInfo(22)), "Failed to get one or more GPIO lines\n",
                  true},
        FatalStep{"line_22", failing("line_info", 22), through(lineInfo(22)), "Failed to get one or more GPIO lines\n",
                  true},
        // The first failed request stops the ones after it.
        FatalStep{"request_4", failing("line_event", 4), through(triggerRequest(4)),
                  "Failed to request GPIO events with pull-down\n", true},
        FatalStep{"request_27", failing("line_event", 27), through(triggerRequest(27)),
                  "Failed to request GPIO events with pull-down\n", true},
        FatalStep{"request_22", failing("line_event", 22), through(triggerRequest(22)),
                  "Failed to request GPIO events with pull-down\n", true},
        // The bus's open never reaches the board: every GPIO call before it is made.
        FatalStep{"no_bus_node", without(sim::kBusNode), indexOf(kStartUpCalls, kBusAddress),
                  "Failed to open I2C device\n", true},
        FatalStep{"bus_address", failing("i2c_slave"), through(kBusAddress), "Failed to set I2C slave address\n",
                  true}),
    table_case::name);

}  // namespace
}  // namespace e2e
