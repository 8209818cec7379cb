// Start-up: the order in which lines and bus are claimed, its console lines, and every fatal step.
#include "call_log.h"
#include "fixture.h"

namespace e2e {
namespace {

const std::string kPulseLowLines = "GPIO17 set LOW\nGPIO17 current value = 0\n";

std::string pidLine(int pid)
{
    return "pid=" + std::to_string(pid) + "\n";
}

using StartUp = BoardTest;

TEST_F(StartUp, start_claims_lines_then_bus_and_waits)
{
    startDaemon();
    EXPECT_EQ(board.calls(), kStartUpCalls);
    EXPECT_EQ(board.out(), pidLine(board.daemonPid()) + kPulseLowLines + kWaitingLine);
    EXPECT_EQ(board.err(), "");
    EXPECT_EQ(board.level(kPulseLine), 0);
    stopDaemon();
}

TEST_F(StartUp, unreadable_pulse_line_is_reported_and_start_goes_on)
{
    board.fail("get_value", kPulseLine, EIO, 1);
    startDaemon();
    EXPECT_EQ(board.calls(), kStartUpCalls);
    EXPECT_EQ(board.out(), pidLine(board.daemonPid()) + "GPIO17 set LOW\n" + kWaitingLine);
    EXPECT_EQ(board.err(), "Failed to read line value\n");
    stopDaemon();
}

struct FatalStep {
    const char* name;
    const char* call;      // the board call made to fail
    int line;              // -1: any
    const char* lastCall;  // the last call start-up makes before it gives up
    const char* message;   // all of standard error
    bool pulseClaimed;     // line 17 was claimed and read back before the failure
};

void PrintTo(const FatalStep& s, std::ostream* os)
{
    *os << s.name;
}

class StartUpFailure : public BoardTest, public ::testing::WithParamInterface<FatalStep> {};

TEST_P(StartUpFailure, stops_with_status_1_and_one_message)
{
    const FatalStep& step = GetParam();
    board.fail(step.call, step.line);
    board.start();
    ASSERT_EQ(board.waitExit(), 1) << board.err();

    const std::size_t last = indexOf(kStartUpCalls, step.lastCall);
    ASSERT_NE(last, kNone);
    const std::vector<std::string> expected(kStartUpCalls.begin(),
                                            kStartUpCalls.begin() + static_cast<long>(last) + 1);
    EXPECT_EQ(board.calls(), expected);
    EXPECT_EQ(board.err(), step.message);
    EXPECT_EQ(board.out(), pidLine(board.daemonPid()) + (step.pulseClaimed ? kPulseLowLines : ""));
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, StartUpFailure,
    ::testing::Values(
        FatalStep{"chip", "chip_open", -1, "chip_open /dev/gpiochip0", "Failed to open GPIO chip\n", false},
        FatalStep{"pulse_line", "get_line", 17, "get_line 17", "Failed to get line 17\n", false},
        FatalStep{"pulse_request", "request_output", 17, "request_output 17 set_gpio17 0",
                  "Failed to request line as output\n", false},
        // All three trigger lines are fetched before the one message.
        FatalStep{"line_4", "get_line", 4, "get_line 22", "Failed to get one or more GPIO lines\n", true},
        FatalStep{"line_27", "get_line", 27, "get_line 22", "Failed to get one or more GPIO lines\n", true},
        FatalStep{"line_22", "get_line", 22, "get_line 22", "Failed to get one or more GPIO lines\n", true},
        // The first failed request stops the ones after it.
        FatalStep{"request_4", "request", 4, "request 4 i2c_trigger type=5 flags=16 default=0",
                  "Failed to request GPIO events with pull-down\n", true},
        FatalStep{"request_27", "request", 27, "request 27 i2c_trigger type=5 flags=16 default=0",
                  "Failed to request GPIO events with pull-down\n", true},
        FatalStep{"request_22", "request", 22, "request 22 i2c_trigger type=5 flags=16 default=0",
                  "Failed to request GPIO events with pull-down\n", true},
        FatalStep{"bus_open", "bus_open", -1, "bus_open /dev/i2c-1 flags=2", "Failed to open I2C device\n", true},
        FatalStep{"bus_address", "bus_ioctl", -1, "bus_ioctl 0x703 0x71", "Failed to set I2C slave address\n",
                  true}),
    [](const ::testing::TestParamInfo<FatalStep>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
