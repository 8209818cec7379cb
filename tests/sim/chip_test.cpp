// The chip model against the kernel's rules for v1 requests: what is refused with which errno,
// what a line descriptor may do, and the events a line queues.
#include "table_case.h"
#include "chip.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using table_case::operator<<;

// Request flags for v1 lines. They go into flags of a handle request or handleflags of an event
// request, and a case with flags 0 asks for the line as it is, without choosing a direction.
constexpr std::uint32_t kIn = GPIOHANDLE_REQUEST_INPUT;
constexpr std::uint32_t kOut = GPIOHANDLE_REQUEST_OUTPUT;
constexpr std::uint32_t kLow = GPIOHANDLE_REQUEST_ACTIVE_LOW;
constexpr std::uint32_t kDrain = GPIOHANDLE_REQUEST_OPEN_DRAIN;
constexpr std::uint32_t kSource = GPIOHANDLE_REQUEST_OPEN_SOURCE;
constexpr std::uint32_t kUp = GPIOHANDLE_REQUEST_BIAS_PULL_UP;
constexpr std::uint32_t kDown = GPIOHANDLE_REQUEST_BIAS_PULL_DOWN;
constexpr std::uint32_t kNoBias = GPIOHANDLE_REQUEST_BIAS_DISABLE;
// Event flags are a bit set of their own. Their bits have the same values as kIn and kOut, so
// putting one into the wrong field compiles and asks for something else.
constexpr std::uint32_t kRising = GPIOEVENT_REQUEST_RISING_EDGE;
constexpr std::uint32_t kFalling = GPIOEVENT_REQUEST_FALLING_EDGE;

// Builds a zeroed v1 handle request, so fields a test does not set, such as default_values, are 0.
// The count is stored in full while the copy stops at GPIOHANDLES_MAX: 65 offsets give lines = 65
// with 64 of them stored, which brings an excessive count to the chip without writing past the
// array.
gpiohandle_request handleRequest(std::vector<unsigned> offsets, std::uint32_t flags, const char* consumer = "test") {
    gpiohandle_request r;
    std::memset(&r, 0, sizeof r);
    r.lines = static_cast<std::uint32_t>(offsets.size());
    for (std::size_t i = 0; i < offsets.size() && i < GPIOHANDLES_MAX; ++i)
        r.lineoffsets[i] = offsets[i];
    r.flags = flags;
    std::snprintf(r.consumer_label, sizeof r.consumer_label, "%s", consumer);
    return r;
}

// A v1 event request names exactly one line, hence the single offset. The consumer is fixed to
// "test", which the rendering test below expects in its text.
gpioevent_request eventRequest(unsigned offset, std::uint32_t flags, std::uint32_t events) {
    gpioevent_request r;
    std::memset(&r, 0, sizeof r);
    r.lineoffset = offset;
    r.handleflags = flags;
    r.eventflags = events;
    std::snprintf(r.consumer_label, sizeof r.consumer_label, "%s", "test");
    return r;
}

// One row of the table. result is what the chip must return: 0 when granted, otherwise a negative
// errno.
struct HandleCase {
    const char* name;
    std::vector<unsigned> offsets;
    std::uint32_t flags;
    int result;
};

class HandleRequest : public ::testing::TestWithParam<HandleCase> {};

TEST_P(HandleRequest, is_refused_as_the_kernel_refuses_it) {
    sim::Chip chip;
    gpiohandle_request held = handleRequest({5}, kOut);
    ASSERT_EQ(chip.requestHandle(held, 1), 0);
    gpiohandle_request req = handleRequest(GetParam().offsets, GetParam().flags);
    EXPECT_EQ(chip.requestHandle(req, 2), GetParam().result);
    // A refused request claims nothing.
    if (GetParam().result != 0) {
        for (unsigned offset : GetParam().offsets) {
            if (offset < sim::kChipLines && offset != 5) {
                EXPECT_EQ(chip.requestOf(offset), -1) << offset;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chip, HandleRequest,
                         ::testing::Values(HandleCase{"output", {17}, kOut, 0},
                                           HandleCase{"input_pull_down", {4, 22}, kIn | kDown, 0},
                                           HandleCase{"as_is", {3}, 0, 0},
                                           HandleCase{"open_drain_output", {3}, kOut | kDrain, 0},
                                           HandleCase{"no_lines", {}, kIn, -EINVAL},
                                           HandleCase{"more_than_64_lines", std::vector<unsigned>(65, 1), kIn, -EINVAL},
                                           HandleCase{"unknown_flag", {3}, kIn | 0x100, -EINVAL},
                                           HandleCase{"input_and_output", {3}, kIn | kOut, -EINVAL},
                                           HandleCase{"drain_and_source", {3}, kOut | kDrain | kSource, -EINVAL},
                                           HandleCase{"drain_on_input", {3}, kIn | kDrain, -EINVAL},
                                           HandleCase{"bias_without_direction", {3}, kDown, -EINVAL},
                                           HandleCase{"two_biases", {3}, kIn | kUp | kDown, -EINVAL},
                                           HandleCase{"bias_disable_and_pull", {3}, kIn | kNoBias | kUp, -EINVAL},
                                           HandleCase{"line_beyond_chip", {3, 64}, kIn, -EINVAL},
                                           HandleCase{"line_in_use", {3, 5}, kIn, -EBUSY},
                                           HandleCase{"same_line_twice", {3, 3}, kIn, -EBUSY},
                                           HandleCase{"beyond_chip_before_in_use", {5, 70}, kIn, -EBUSY}),
                         table_case::name);

// Like HandleCase, but with one offset and with the handle flags and event flags apart, since each
// set is checked for unknown bits separately.
struct EventCase {
    const char* name;
    unsigned offset;
    std::uint32_t flags;
    std::uint32_t events;
    int result;
};

class EventRequest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventRequest, is_refused_as_the_kernel_refuses_it) {
    sim::Chip chip;
    gpiohandle_request held = handleRequest({5}, kOut);
    ASSERT_EQ(chip.requestHandle(held, 1), 0);
    gpioevent_request req = eventRequest(GetParam().offset, GetParam().flags, GetParam().events);
    EXPECT_EQ(chip.requestEvent(req, 2), GetParam().result);
}

// Events need a line that is not driven, so output and open-source flags are refused, while no
// handle flags at all are accepted. 0x4 and 0x200 are bits that neither flag set defines.
INSTANTIATE_TEST_SUITE_P(Chip, EventRequest,
                         ::testing::Values(EventCase{"rising_pull_down", 4, kIn | kDown, kRising, 0},
                                           EventCase{"both_edges_no_flags", 4, 0, kRising | kFalling, 0},
                                           EventCase{"beyond_chip", 64, kIn, kRising, -EINVAL},
                                           EventCase{"unknown_event_flag", 4, kIn, 0x4, -EINVAL},
                                           EventCase{"unknown_handle_flag", 4, kIn | 0x200, kRising, -EINVAL},
                                           EventCase{"output", 4, kOut, kRising, -EINVAL},
                                           EventCase{"open_source", 4, kSource, kRising, -EINVAL},
                                           EventCase{"two_biases", 4, kIn | kUp | kDown, kRising, -EINVAL},
                                           EventCase{"line_in_use", 5, kIn, kRising, -EBUSY}),
                         table_case::name);

// A chip with one output, one active-low input and one event line already requested. Each test
// gets a new fixture, so levels, releases and an unplug do not carry over to the next.
class Lines : public ::testing::Test {
protected:
    sim::Chip chip;
    // Request numbers are chosen by the caller and name the request in later calls, as a
    // descriptor would. A test that makes a further request must pick an unused number.
    static constexpr int kOutput = 1, kInput = 2, kEvents = 3;

    // A failed ASSERT here is fatal, and gtest then skips the test body, so the tests can rely on
    // all three requests being granted.
    void SetUp() override {
        gpiohandle_request out = handleRequest({17}, kOut, "set_gpio17");
        gpiohandle_request in = handleRequest({6}, kIn | kLow);
        gpioevent_request ev = eventRequest(4, kIn | kDown, kRising);
        ASSERT_EQ(chip.requestHandle(out, kOutput), 0);
        ASSERT_EQ(chip.requestHandle(in, kInput), 0);
        ASSERT_EQ(chip.requestEvent(ev, kEvents), 0);
    }

    // Gives the value, 0 or 1, or the negative errno, so that one expectation covers both. Reading
    // only the first value is enough because each request of the fixture has one line.
    int value(int id) {
        gpiohandle_data d;
        const int r = chip.getValues(id, d);
        return r < 0 ? r : d.values[0];
    }

    int set(int id, int v) {
        gpiohandle_data d;
        std::memset(&d, 0, sizeof d);
        d.values[0] = static_cast<std::uint8_t>(v);
        return chip.setValues(id, d);
    }
};

// The two refusals differ: an input handle knows the set operation but may not use it (-EPERM),
// while an event descriptor has no such operation (-EINVAL).
TEST_F(Lines, values_are_set_on_outputs_only_and_read_on_every_kind) {
    EXPECT_EQ(set(kOutput, 1), 0);
    EXPECT_EQ(chip.level(17), 1);
    EXPECT_EQ(value(kOutput), 1);
    EXPECT_EQ(set(kInput, 1), -EPERM);
    EXPECT_EQ(set(kEvents, 1), -EINVAL);
    // Active-low inverts what a descriptor reads, not the line's level.
    chip.setLevel(6, 1);
    EXPECT_EQ(value(kInput), 0);
    chip.setLevel(4, 1);
    EXPECT_EQ(value(kEvents), 1);
}

TEST_F(Lines, only_edges_asked_for_become_events) {
    EXPECT_EQ(chip.setLevel(4, 1).size(), 1u);
    EXPECT_TRUE(chip.setLevel(4, 1).empty());  // no change, no edge
    EXPECT_TRUE(chip.setLevel(4, 0).empty());  // falling, not asked for
    const std::vector<sim::LineEvent> e = chip.setLevel(4, 1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].request, kEvents);
    EXPECT_EQ(e[0].data.id, static_cast<unsigned>(GPIOEVENT_EVENT_RISING_EDGE));
    EXPECT_GT(e[0].data.timestamp, 0u);
    EXPECT_TRUE(chip.setLevel(6, 0).empty());  // no event request on that line
}

// The same info struct is queried twice; line_offset stays 17, so the second answer shows what
// release changed: the KERNEL flag, which marks a line in use, and the consumer are gone.
TEST_F(Lines, line_info_shows_owner_and_flags_until_release) {
    gpioline_info info;
    std::memset(&info, 0, sizeof info);
    info.line_offset = 17;
    ASSERT_EQ(chip.lineInfo(info), 0);
    EXPECT_EQ(info.flags, GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT);
    EXPECT_STREQ(info.consumer, "set_gpio17");
    chip.release(kOutput);
    ASSERT_EQ(chip.lineInfo(info), 0);
    EXPECT_EQ(info.flags, static_cast<std::uint32_t>(GPIOLINE_FLAG_IS_OUT));  // the direction stays
    EXPECT_STREQ(info.consumer, "");
    gpiohandle_request again = handleRequest({17}, kIn);
    EXPECT_EQ(chip.requestHandle(again, 9), 0);
    // Offsets run from 0 to kChipLines - 1, so this is the first one refused.
    info.line_offset = sim::kChipLines;
    EXPECT_EQ(chip.lineInfo(info), -EINVAL);
}

TEST_F(Lines, a_chip_that_goes_away_refuses_everything) {
    chip.unplug();
    gpiochip_info c;
    gpioline_info l;
    std::memset(&l, 0, sizeof l);
    gpiohandle_request h = handleRequest({8}, kIn);
    EXPECT_EQ(chip.chipInfo(c), -ENODEV);
    EXPECT_EQ(chip.lineInfo(l), -ENODEV);
    EXPECT_EQ(chip.requestHandle(h, 10), -ENODEV);
    EXPECT_EQ(value(kOutput), -ENODEV);
    EXPECT_EQ(set(kOutput, 1), -ENODEV);
    EXPECT_TRUE(chip.setLevel(4, 1).empty());
}

TEST(ChipRender, requests_read_as_the_kernel_got_them) {
    gpiohandle_request h = handleRequest({17, 18}, kOut | kLow, "set_gpio17");
    h.default_values[1] = 1;
    EXPECT_EQ(sim::render(sim::received(h)),
              "line_handle 17,18 flags=output|active_low default=0,1 consumer=set_gpio17");
    // 0x400 has no name, so it is printed as a number after the named flags. No chip checks the
    // request here, so flags that would be refused can still be rendered.
    gpioevent_request e = eventRequest(4, kIn | kDown | 0x400, kRising | kFalling);
    EXPECT_EQ(sim::render(sim::received(e)),
              "line_event 4 handleflags=input|bias_pull_down|0x400 eventflags=rising_edge|falling_edge consumer=test");
}

}  // namespace
