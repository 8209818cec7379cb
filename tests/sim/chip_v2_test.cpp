// The chip model against the kernel's rules for v2 line requests (gpiolib-cdev.c): what is
// refused with which errno, values as bit masks, line info, and the event records with their
// sequence numbers.
#include "chip.h"
#include "table_case.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using table_case::operator<<;

// In v2 the direction, bias and edges share one 64-bit word, so an edge is combined with kIn
// instead of going into a field of its own as in v1.
constexpr std::uint64_t kIn = GPIO_V2_LINE_FLAG_INPUT;
constexpr std::uint64_t kOut = GPIO_V2_LINE_FLAG_OUTPUT;
constexpr std::uint64_t kLow = GPIO_V2_LINE_FLAG_ACTIVE_LOW;
constexpr std::uint64_t kRising = GPIO_V2_LINE_FLAG_EDGE_RISING;
constexpr std::uint64_t kFalling = GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr std::uint64_t kDrain = GPIO_V2_LINE_FLAG_OPEN_DRAIN;
constexpr std::uint64_t kSource = GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr std::uint64_t kUp = GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
constexpr std::uint64_t kDown = GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
constexpr std::uint64_t kNoBias = GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr std::uint64_t kHte = GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;

// Zeroing the whole struct is required, not just tidy: the chip refuses a request with non-zero
// padding or a non-zero unused attribute, so leftover stack bytes would turn a valid case into
// -EINVAL. As in the v1 helper, num_lines keeps the full count while at most GPIO_V2_LINES_MAX
// offsets are copied.
gpio_v2_line_request lineRequest(std::vector<unsigned> offsets, std::uint64_t flags, const char* consumer = "test") {
    gpio_v2_line_request r;
    std::memset(&r, 0, sizeof r);
    r.num_lines = static_cast<std::uint32_t>(offsets.size());
    for (std::size_t i = 0; i < offsets.size() && i < GPIO_V2_LINES_MAX; ++i)
        r.offsets[i] = offsets[i];
    r.config.flags = flags;
    std::snprintf(r.consumer, sizeof r.consumer, "%s", consumer);
    return r;
}

// An attribute of the request's config, for the lines of mask.
void addAttribute(gpio_v2_line_request& r, std::uint32_t id, std::uint64_t value, std::uint64_t mask) {
    // Takes the next free slot and raises the count, so the first call fills attrs[0]. A request
    // has room for GPIO_V2_LINE_NUM_ATTRS_MAX calls.
    gpio_v2_line_config_attribute& a = r.config.attrs[r.config.num_attrs++];
    a.attr.id = id;
    // The value fields share storage in a union and the id says which one counts. An id other than
    // these two is written as a debounce period, cut to 32 bits.
    if (id == GPIO_V2_LINE_ATTR_ID_FLAGS)
        a.attr.flags = value;
    else if (id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES)
        a.attr.values = value;
    else
        a.attr.debounce_period_us = static_cast<std::uint32_t>(value);
    a.mask = mask;
}

// One row of the table. tweak changes the request after it is built from offsets and flags, for
// what those two cannot express; it is a plain function pointer, so a lambda given here must not
// capture.
struct RequestCase {
    const char* name;
    std::vector<unsigned> offsets;
    std::uint64_t flags;
    void (*tweak)(gpio_v2_line_request&);
    int result;
};

// For rows that need no change, so that the test can call tweak without checking for null.
void nothing(gpio_v2_line_request&) {}

class LineRequestV2 : public ::testing::TestWithParam<RequestCase> {};

TEST_P(LineRequestV2, is_refused_as_the_kernel_refuses_it) {
    sim::Chip chip;
    gpio_v2_line_request held = lineRequest({5}, kOut);
    ASSERT_EQ(chip.requestLines(held, 1), 0);
    gpio_v2_line_request req = lineRequest(GetParam().offsets, GetParam().flags);
    GetParam().tweak(req);
    EXPECT_EQ(chip.requestLines(req, 2), GetParam().result);
    // A refused request claims nothing.
    if (GetParam().result != 0) {
        for (unsigned offset : GetParam().offsets) {
            if (offset < sim::kChipLines && offset != 5) {
                EXPECT_EQ(chip.requestOf(offset), -1) << offset;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chip, LineRequestV2,
    ::testing::Values(
        RequestCase{"output", {17}, kOut, nothing, 0},
        RequestCase{"rising_pull_down", {4}, kIn | kRising | kDown, nothing, 0},
        RequestCase{"as_is", {3}, 0, nothing, 0}, RequestCase{"open_drain_output", {3}, kOut | kDrain, nothing, 0},
        RequestCase{"two_lines_two_settings",
                    {3, 4},
                    kIn,
                    [](gpio_v2_line_request& r) { addAttribute(r, GPIO_V2_LINE_ATTR_ID_FLAGS, kOut, 0x2); },
                    0},
        RequestCase{"debounced_input",
                    {3},
                    kIn,
                    [](gpio_v2_line_request& r) { addAttribute(r, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, 10, 0x1); },
                    0},
        RequestCase{"no_lines", {}, kIn, nothing, -EINVAL},
        RequestCase{"more_than_64_lines", std::vector<unsigned>(65, 1), kIn, nothing, -EINVAL},
        RequestCase{"unknown_flag", {3}, kIn | (1ULL << 20), nothing, -EINVAL},
        RequestCase{"hardware_clock", {3}, kIn | kHte, nothing, -EOPNOTSUPP},
        RequestCase{"input_and_output", {3}, kIn | kOut, nothing, -EINVAL},
        RequestCase{"edge_on_output", {3}, kOut | kRising, nothing, -EINVAL},
        RequestCase{"edge_without_direction", {3}, kFalling, nothing, -EINVAL},
        RequestCase{"drain_and_source", {3}, kOut | kDrain | kSource, nothing, -EINVAL},
        RequestCase{"drain_on_input", {3}, kIn | kDrain, nothing, -EINVAL},
        RequestCase{"bias_without_direction", {3}, kDown, nothing, -EINVAL},
        RequestCase{"two_biases", {3}, kIn | kUp | kDown, nothing, -EINVAL},
        RequestCase{"bias_disabled_and_pull", {3}, kIn | kNoBias | kUp, nothing, -EINVAL},
        RequestCase{"bad_flags_of_one_line",
                    {3, 4},
                    kIn,
                    [](gpio_v2_line_request& r) { addAttribute(r, GPIO_V2_LINE_ATTR_ID_FLAGS, kIn | kOut, 0x2); },
                    -EINVAL},
        RequestCase{"debounced_output",
                    {3},
                    kOut,
                    [](gpio_v2_line_request& r) { addAttribute(r, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, 10, 0x1); },
                    -EINVAL},
        RequestCase{"request_padding", {3}, kIn, [](gpio_v2_line_request& r) { r.padding[0] = 1; }, -EINVAL},
        RequestCase{"config_padding", {3}, kIn, [](gpio_v2_line_request& r) { r.config.padding[2] = 1; }, -EINVAL},
        RequestCase{"attribute_padding",
                    {3},
                    kIn,
                    [](gpio_v2_line_request& r) {
                        // The attribute repeats the common flags and is valid in itself, which
                        // leaves its padding as the only reason for the refusal.
                        addAttribute(r, GPIO_V2_LINE_ATTR_ID_FLAGS, kIn, 0x1);
                        r.config.attrs[0].attr.padding = 1;
                    },
                    -EINVAL},
        RequestCase{"more_than_10_attributes",
                    {3},
                    kIn,
                    [](gpio_v2_line_request& r) { r.config.num_attrs = GPIO_V2_LINE_NUM_ATTRS_MAX + 1; },
                    -EINVAL},
        RequestCase{"unused_attribute_not_zero",
                    {3},
                    kIn,
                    [](gpio_v2_line_request& r) { r.config.attrs[3].mask = 1; },
                    -EINVAL},
        RequestCase{"line_beyond_chip", {3, 64}, kIn, nothing, -EINVAL},
        RequestCase{"line_in_use", {3, 5}, kIn, nothing, -EBUSY},
        RequestCase{"same_line_twice", {3, 3}, kIn, nothing, -EBUSY},
        RequestCase{"beyond_chip_before_in_use", {5, 70}, kIn, nothing, -EBUSY}),
    table_case::name);

// A chip with three granted requests: an output, two inputs of which the first is active-low, and
// a rising-edge line. Each test starts from a fresh copy.
class LinesV2 : public ::testing::Test {
protected:
    sim::Chip chip;
    // The caller's numbers for the requests. The event test adds 4 and 5, so these must stay
    // distinct from them.
    static constexpr int kOutput = 1, kInputs = 2, kEvents = 3;

    void SetUp() override {
        gpio_v2_line_request out = lineRequest({17}, kOut, "set_gpio17");
        gpio_v2_line_request in = lineRequest({6, 7}, kIn);
        addAttribute(in, GPIO_V2_LINE_ATTR_ID_FLAGS, kIn | kLow, 0x1);  // line 6 active-low
        gpio_v2_line_request ev = lineRequest({4}, kIn | kRising | kDown, "i2c_trigger");
        ASSERT_EQ(chip.requestLines(out, kOutput), 0);
        ASSERT_EQ(chip.requestLines(in, kInputs), 0);
        ASSERT_EQ(chip.requestLines(ev, kEvents), 0);
    }

    // mask names the lines meant and bits holds their values; bit n stands for the n-th line of
    // the request. These are the struct's only two fields, so no zeroing is needed.
    static gpio_v2_line_values values(std::uint64_t bits, std::uint64_t mask) {
        gpio_v2_line_values v;
        v.bits = bits;
        v.mask = mask;
        return v;
    }

    // The struct is zeroed because lineInfo refuses non-zero padding. A refusal is recorded as a
    // failure, but the test goes on.
    gpio_v2_line_info info(unsigned offset) {
        gpio_v2_line_info i;
        std::memset(&i, 0, sizeof i);
        i.offset = offset;
        EXPECT_EQ(chip.lineInfo(i), 0);
        return i;
    }
};

TEST_F(LinesV2, values_are_bit_masks_over_the_requests_lines) {
    EXPECT_EQ(chip.setValues(kOutput, values(1, 1)), 0);
    EXPECT_EQ(chip.level(17), 1);
    // bits starts at 0, so the 1 found afterwards must have come from the chip.
    gpio_v2_line_values v = values(0, 1);
    EXPECT_EQ(chip.getValues(kOutput, v), 0);
    EXPECT_EQ(v.bits, 1u);
    EXPECT_EQ(chip.setValues(kInputs, values(1, 1)), -EPERM);
    EXPECT_EQ(chip.setValues(kOutput, values(1, 0)), -EINVAL);  // no line named
    v = values(0, 0);
    EXPECT_EQ(chip.getValues(kInputs, v), -EINVAL);
    // Active-low inverts what the request reads, line by line.
    chip.setLevel(6, 1);
    chip.setLevel(7, 1);
    v = values(0, 0x3);
    EXPECT_EQ(chip.getValues(kInputs, v), 0);
    EXPECT_EQ(v.bits, 0x2u);
    v = values(0, 0x2);
    EXPECT_EQ(chip.getValues(kInputs, v), 0);
    EXPECT_EQ(v.bits, 0x2u);
}

TEST_F(LinesV2, line_info_shows_owner_direction_bias_and_edges_through_both_interfaces) {
    gpio_v2_line_info i = info(4);
    EXPECT_EQ(i.flags, GPIO_V2_LINE_FLAG_USED | kIn | kRising | kDown);
    EXPECT_STREQ(i.consumer, "i2c_trigger");
    EXPECT_EQ(info(17).flags, GPIO_V2_LINE_FLAG_USED | kOut);
    EXPECT_EQ(info(6).flags, GPIO_V2_LINE_FLAG_USED | kIn | kLow);
    gpioline_info v1;
    std::memset(&v1, 0, sizeof v1);
    v1.line_offset = 4;
    ASSERT_EQ(chip.lineInfo(v1), 0);
    // The same line through the v1 call: USED appears as KERNEL, an input is shown by the absence
    // of IS_OUT, and the edge is missing because v1 line info has no flag for it.
    EXPECT_EQ(v1.flags, GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_BIAS_PULL_DOWN);
    chip.release(kEvents);
    // Release drops the owner, the bias and the edge; only the direction stays.
    EXPECT_EQ(info(4).flags, kIn);
    EXPECT_STREQ(info(4).consumer, "");
    // i still holds a good answer with zero padding, so the offset alone is wrong here. It is put
    // back to 4 before the padding is spoiled, so that each refusal has one cause.
    i.offset = sim::kChipLines;
    EXPECT_EQ(chip.lineInfo(i), -EINVAL);
    i.offset = 4;
    i.padding[1] = 1;
    EXPECT_EQ(chip.lineInfo(i), -EINVAL);
}

// Numbering starts at 1 and counts only events that are queued. The fall between the two rises was
// not asked for and uses up no number, so the second rise is number 2.
TEST_F(LinesV2, events_are_48_byte_records_numbered_per_request_and_per_line) {
    EXPECT_EQ(chip.recordSize(kEvents), 48u);
    EXPECT_EQ(chip.setLevel(4, 1).size(), 1u);
    EXPECT_TRUE(chip.setLevel(4, 0).empty());  // falling, not asked for
    const std::vector<sim::LineEvent> e = chip.setLevel(4, 1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e[0].v2);
    EXPECT_EQ(e[0].size(), sizeof(gpio_v2_line_event));
    EXPECT_EQ(e[0].queueDepth, sim::kEventQueueDepth);
    // When the queue is full, a v2 request loses its oldest event; the v1 record further down must
    // answer false.
    EXPECT_TRUE(e[0].dropsOldest());
    EXPECT_EQ(e[0].v2data.id, static_cast<std::uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
    EXPECT_EQ(e[0].v2data.offset, 4u);
    EXPECT_EQ(e[0].v2data.line_seqno, 2u);
    EXPECT_EQ(e[0].v2data.seqno, 2u);  // one line: the same number
    EXPECT_GT(e[0].v2data.timestamp_ns, 0u);

    // Two lines in one request: the request's number runs across both, each line's on its own.
    gpio_v2_line_request both = lineRequest({8, 9}, kIn | kRising | kFalling);
    ASSERT_EQ(chip.requestLines(both, 4), 0);
    EXPECT_EQ(chip.request(4)->eventBufferSize, 2 * sim::kEventQueueDepth);
    // Pairs of a line and the line_seqno its next event must carry. The request's own number runs
    // 1, 2, 3 over the same three events.
    const std::vector<std::pair<unsigned, std::uint32_t>> expected = {{8, 1}, {9, 1}, {8, 2}};
    std::uint32_t seqno = 0;
    for (const auto& [line, lineSeqno] : expected) {
        const std::vector<sim::LineEvent> got = chip.setLevel(line, chip.level(line) == 0);
        ASSERT_EQ(got.size(), 1u) << line;
        EXPECT_EQ(got[0].v2data.offset, line);
        EXPECT_EQ(got[0].v2data.line_seqno, lineSeqno);
        EXPECT_EQ(got[0].v2data.seqno, ++seqno);
    }
    // v1 records keep their own rule.
    gpioevent_request v1;
    std::memset(&v1, 0, sizeof v1);
    v1.lineoffset = 10;
    v1.handleflags = GPIOHANDLE_REQUEST_INPUT;
    v1.eventflags = GPIOEVENT_REQUEST_RISING_EDGE;
    ASSERT_EQ(chip.requestEvent(v1, 5), 0);
    const std::vector<sim::LineEvent> old = chip.setLevel(10, 1);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_FALSE(old[0].dropsOldest());
    EXPECT_EQ(old[0].size(), sizeof(gpioevent_data));
    // Edges asked for through v1 are not part of the line's info, as on the kernel.
    gpio_v2_line_info i = info(10);
    EXPECT_EQ(i.flags, GPIO_V2_LINE_FLAG_USED | kIn);
}

// With 0 asked, the size is 16 per line, so 3 lines get 48. A size of 4 is granted as asked, and
// 5000 is cut to 1024, which is 16 for each of the 64 lines a request may have.
TEST(ChipV2, event_queue_size_is_asked_for_or_sixteen_per_line_and_capped) {
    struct Size {
        std::uint32_t lines, asked;
        std::size_t granted;
    };
    for (const Size& s : {Size{1, 0, 16}, Size{3, 0, 48}, Size{1, 4, 4}, Size{1, 5000, 1024}}) {
        sim::Chip chip;
        std::vector<unsigned> offsets;
        offsets.reserve(s.lines);
        for (unsigned i = 0; i < s.lines; ++i)
            offsets.push_back(i);
        gpio_v2_line_request r = lineRequest(offsets, kIn | kRising);
        r.event_buffer_size = s.asked;
        ASSERT_EQ(chip.requestLines(r, 1), 0);
        EXPECT_EQ(chip.request(1)->eventBufferSize, s.granted) << s.lines << " lines, " << s.asked << " asked";
    }
}

// Using the v1 wording where it fits lets one expected text serve for either interface. An output
// without a values attribute reads as default=0, and an edge moves from the flags to eventflags.
TEST(ChipV2Render, requests_read_in_the_words_of_the_v1_request_that_says_the_same) {
    gpio_v2_line_request out = lineRequest({17}, kOut, "set_gpio17");
    EXPECT_EQ(sim::render(sim::received(out)), "line_handle 17 flags=output default=0 consumer=set_gpio17");
    addAttribute(out, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, 1, 1);
    EXPECT_EQ(sim::render(sim::received(out)), "line_handle 17 flags=output default=1 consumer=set_gpio17");
    gpio_v2_line_request ev = lineRequest({4}, kIn | kRising | kDown, "i2c_trigger");
    EXPECT_EQ(sim::render(sim::received(ev)),
              "line_event 4 handleflags=input|bias_pull_down eventflags=rising_edge consumer=i2c_trigger");
    // What v1 cannot say keeps the v2 words.
    gpio_v2_line_request two = lineRequest({4, 5}, kIn | kRising);
    EXPECT_EQ(sim::render(sim::received(two)), "line_request 4,5 flags=input|edge_rising consumer=test");
    gpio_v2_line_request mixed = lineRequest({4, 5}, kIn);
    addAttribute(mixed, GPIO_V2_LINE_ATTR_ID_FLAGS, kOut, 0x2);
    EXPECT_EQ(sim::render(sim::received(mixed)), "line_request 4,5 flags=input consumer=test");
}

}  // namespace
