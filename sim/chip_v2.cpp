// The GPIO chip model at the kernel's v2 interface: GPIO_V2_GET_LINEINFO_IOCTL,
// GPIO_V2_GET_LINE_IOCTL with its checks, the values as bit masks, and the 48-byte event
// records with their sequence numbers. The lines' state is the one the v1 side keeps, so a
// line requested through either interface looks the same through both.
#include "chip.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint64_t kBiasFlags =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr std::uint64_t kDirectionFlags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr std::uint64_t kDriveFlags = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr std::uint64_t kEdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
// USED is left out, so a request that sets it is refused as unknown. The HTE clock is in, so that
// it gets past this mask and validateFlags can answer it with its own errno.
constexpr std::uint64_t kValidFlags = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kDirectionFlags | kDriveFlags | kEdgeFlags |
                                      GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE |
                                      kBiasFlags;

// v2 flags beside the v1 handle and event flags that mean the same.
struct FlagPair {
    std::uint64_t v2;
    std::uint32_t handle;
    std::uint32_t event;
    const char* name;
};
// A 0 in the handle or event column means v1 has no such flag. The order of the rows is also the
// order of the words in v2FlagsText.
constexpr FlagPair kFlagPairs[] = {
    {GPIO_V2_LINE_FLAG_USED, 0, 0, "used"},
    {GPIO_V2_LINE_FLAG_ACTIVE_LOW, GPIOHANDLE_REQUEST_ACTIVE_LOW, 0, "active_low"},
    {GPIO_V2_LINE_FLAG_INPUT, GPIOHANDLE_REQUEST_INPUT, 0, "input"},
    {GPIO_V2_LINE_FLAG_OUTPUT, GPIOHANDLE_REQUEST_OUTPUT, 0, "output"},
    {GPIO_V2_LINE_FLAG_EDGE_RISING, 0, GPIOEVENT_REQUEST_RISING_EDGE, "edge_rising"},
    {GPIO_V2_LINE_FLAG_EDGE_FALLING, 0, GPIOEVENT_REQUEST_FALLING_EDGE, "edge_falling"},
    {GPIO_V2_LINE_FLAG_OPEN_DRAIN, GPIOHANDLE_REQUEST_OPEN_DRAIN, 0, "open_drain"},
    {GPIO_V2_LINE_FLAG_OPEN_SOURCE, GPIOHANDLE_REQUEST_OPEN_SOURCE, 0, "open_source"},
    {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, GPIOHANDLE_REQUEST_BIAS_PULL_UP, 0, "bias_pull_up"},
    {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, 0, "bias_pull_down"},
    {GPIO_V2_LINE_FLAG_BIAS_DISABLED, GPIOHANDLE_REQUEST_BIAS_DISABLE, 0, "bias_disabled"},
    {GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME, 0, 0, "event_clock_realtime"},
    {GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE, 0, 0, "event_clock_hte"},
};

using V1Field = std::uint32_t FlagPair::*;

// The v1 flags (handle or event, as field says) that mean what these v2 flags mean.
std::uint32_t v1FlagsOf(std::uint64_t flags, V1Field field) {
    std::uint32_t out = 0;
    for (const FlagPair& p : kFlagPairs)
        if (flags & p.v2)
            out |= p.*field;
    return out;
}

std::uint32_t handleFlagsOf(std::uint64_t flags) {
    return v1FlagsOf(flags, &FlagPair::handle);
}

std::uint32_t eventFlagsOf(std::uint64_t flags) {
    return v1FlagsOf(flags, &FlagPair::event);
}

// True for n = 0 as well.
bool allZero(const void* p, std::size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

// The flags of the request's line at index i: an attribute's that covers it, or the config's.
std::uint64_t lineFlags(const gpio_v2_line_config& config, unsigned i) {
    // i is the line's index within the request, not its chip offset, and must stay below 64 for
    // the shift. The first flags attribute that covers the line wins and replaces the config's
    // flags entirely; nothing is merged. The loop is bounded by the array size too, because
    // received() calls this on requests that have not been validated.
    const std::uint64_t bit = 1ULL << i;
    for (std::uint32_t a = 0; a < config.num_attrs && a < GPIO_V2_LINE_NUM_ATTRS_MAX; ++a)
        if (config.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && (config.attrs[a].mask & bit))
            return config.attrs[a].attr.flags;
    return config.flags;
}

// The value as the request states it, before active-low is applied. A line that no output-values
// attribute covers gets 0.
int outputValue(const gpio_v2_line_config& config, unsigned i) {
    const std::uint64_t bit = 1ULL << i;
    for (std::uint32_t a = 0; a < config.num_attrs && a < GPIO_V2_LINE_NUM_ATTRS_MAX; ++a)
        if (config.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (config.attrs[a].mask & bit))
            return (config.attrs[a].attr.values & bit) != 0;
    return 0;
}

// The first debounce attribute covering the line decides, and a period of 0 counts as no
// debouncing.
bool debounced(const gpio_v2_line_config& config, unsigned i) {
    const std::uint64_t bit = 1ULL << i;
    for (std::uint32_t a = 0; a < config.num_attrs && a < GPIO_V2_LINE_NUM_ATTRS_MAX; ++a)
        if (config.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE && (config.attrs[a].mask & bit))
            return config.attrs[a].attr.debounce_period_us != 0;
    return false;
}

// The rules of the kernel's gpio_v2_line_flags_validate, on a kernel without HTE.
int validateFlags(std::uint64_t flags) {
    if (flags & ~kValidFlags)
        return -EINVAL;
    // Tested after the mask, so an unknown bit together with HTE gives EINVAL, not EOPNOTSUPP.
    if (flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE)
        return -EOPNOTSUPP;
    if ((flags & GPIO_V2_LINE_FLAG_INPUT) && (flags & GPIO_V2_LINE_FLAG_OUTPUT))
        return -EINVAL;
    if ((flags & kEdgeFlags) && !(flags & GPIO_V2_LINE_FLAG_INPUT))
        return -EINVAL;
    if ((flags & GPIO_V2_LINE_FLAG_OPEN_DRAIN) && (flags & GPIO_V2_LINE_FLAG_OPEN_SOURCE))
        return -EINVAL;
    if ((flags & kDriveFlags) && !(flags & GPIO_V2_LINE_FLAG_OUTPUT))
        return -EINVAL;
    // A request that leaves the direction as it is, with neither INPUT nor OUTPUT, cannot set a
    // bias.
    if ((flags & kBiasFlags) && !(flags & kDirectionFlags))
        return -EINVAL;
    // The three bias flags exclude each other: pull-up with pull-down counts 2 and fails, one
    // alone or none passes.
    if (__builtin_popcountll(flags & kBiasFlags) > 1)
        return -EINVAL;
    return 0;
}

// The kernel's gpio_v2_line_config_validate: the attributes' count and padding, then each line.
int validateConfig(const gpio_v2_line_config& config, std::uint32_t lines) {
    // This has to come first: num_attrs bounds the loop below and is subtracted from the maximum,
    // where a larger count would wrap around.
    if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX)
        return -EINVAL;
    if (!allZero(config.padding, sizeof config.padding))
        return -EINVAL;
    for (std::uint32_t a = 0; a < config.num_attrs; ++a)
        if (config.attrs[a].attr.padding != 0)
            return -EINVAL;
    // Slots past num_attrs must be all zero. With 3 attributes of a possible 10, the last 7 are
    // checked; with all 10 in use there is nothing to look at, and the address past the array is
    // not formed.
    const std::uint32_t unused = GPIO_V2_LINE_NUM_ATTRS_MAX - config.num_attrs;
    if (unused > 0 && !allZero(&config.attrs[config.num_attrs], unused * sizeof config.attrs[0]))
        return -EINVAL;
    for (unsigned i = 0; i < lines; ++i) {
        // The rules apply to the flags each line ends up with, so config.flags go unchecked when
        // attributes override them for every line.
        const std::uint64_t flags = lineFlags(config, i);
        if (int err = validateFlags(flags))
            return err;
        if (debounced(config, i) && !(flags & GPIO_V2_LINE_FLAG_INPUT))
            return -EINVAL;
    }
    return 0;
}

}  // namespace

// Each named bit is cleared once written, and what remains is appended in hex: input, edge_rising
// and the unnamed bit 20 give "input|edge_rising|0x100000". No bits at all give "none".
std::string v2FlagsText(std::uint64_t flags) {
    std::string s;
    for (const FlagPair& p : kFlagPairs)
        if (flags & p.v2) {
            s += (s.empty() ? "" : "|") + std::string(p.name);
            flags &= ~p.v2;
        }
    if (flags) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(flags));
        s += (s.empty() ? "" : "|") + std::string(buf);
    }
    return s.empty() ? "none" : s;
}

ReceivedRequest received(const gpio_v2_line_request& req) {
    ReceivedRequest r;
    r.v2 = true;
    // Nothing has checked the request yet, so the count is clamped to keep the copy inside the
    // offsets array.
    const std::uint32_t n = req.num_lines <= GPIO_V2_LINES_MAX ? req.num_lines : GPIO_V2_LINES_MAX;
    r.offsets.assign(req.offsets, req.offsets + n);
    r.consumer = consumerLabel(req.consumer, sizeof req.consumer);
    const std::uint64_t first = n > 0 ? lineFlags(req.config, 0) : req.config.flags;
    r.v2Flags = first;
    // The v1 words fit when every line has the same flags that v1 knows, events come for one
    // line only, and nothing is debounced.
    bool same = true;
    for (unsigned i = 0; i < n; ++i)
        same = same && lineFlags(req.config, i) == first && !debounced(req.config, i);
    // Both event clock choices are taken out of the valid set, since v1 cannot express them.
    // Unknown bits also make this false.
    const bool v1Flags =
        (first & ~(kValidFlags & ~GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME & ~GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE)) == 0;
    const bool events = (first & kEdgeFlags) != 0;
    // Two lines that both watch rising edges are v2-only even with equal flags, because a v1 line
    // event covers a single line.
    r.v2Only = !same || !v1Flags || (events && n != 1);
    r.events = events;
    r.flags = handleFlagsOf(first);
    r.eventFlags = eventFlagsOf(first);
    // One value per line in the order of offsets. Lines that are not outputs get an entry too,
    // normally 0.
    if (!events)
        for (unsigned i = 0; i < n; ++i)
            r.defaults.push_back(outputValue(req.config, i));
    return r;
}

int Chip::lineInfo(gpio_v2_line_info& info) const {
    if (!present_)
        return -ENODEV;
    if (!allZero(info.padding, sizeof info.padding))
        return -EINVAL;
    if (info.offset >= kChipLines)
        return -EINVAL;
    // The offset is saved before the memset wipes it. Clearing the whole struct means the caller
    // gets back nothing it passed in except this offset.
    const unsigned offset = info.offset;
    const Line& l = lines_[offset];
    std::memset(&info, 0, sizeof info);
    info.offset = offset;
    if (l.request >= 0)
        info.flags |= GPIO_V2_LINE_FLAG_USED;
    info.flags |= l.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    for (const FlagPair& p : kFlagPairs) {
        // The direction pairs are skipped because the line above has already reported the
        // direction from l.output; taking them from the request's flags as well could show both.
        if (p.handle != 0 && p.handle != GPIOHANDLE_REQUEST_INPUT && p.handle != GPIOHANDLE_REQUEST_OUTPUT &&
            (l.flags & p.handle))
            info.flags |= p.v2;
        if (p.event != 0 && (l.edges & p.event))
            info.flags |= p.v2;
    }
    if (l.realtime)
        info.flags |= GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;
    // Cuts a consumer that is too long and still ends it with a null byte.
    std::snprintf(info.consumer, sizeof info.consumer, "%s", l.consumer.c_str());
    return 0;
}

// The kernel's linereq_create: the request's own fields, the config, then each line in turn.
int Chip::requestLines(gpio_v2_line_request& req, int id) {
    // Every check, claim included, comes before the first write to lines_, so a refused request
    // leaves all lines as they were. Keep anything that can fail above the loop over the lines.
    if (!present_)
        return -ENODEV;
    if (req.num_lines == 0 || req.num_lines > GPIO_V2_LINES_MAX)
        return -EINVAL;
    if (!allZero(req.padding, sizeof req.padding))
        return -EINVAL;
    if (int err = validateConfig(req.config, req.num_lines))
        return err;
    std::vector<unsigned> offsets(req.offsets, req.offsets + req.num_lines);
    if (int err = claim(offsets))
        return err;
    Request r = newRequest(Kind::Line, offsets, consumerLabel(req.consumer, sizeof req.consumer));
    // 0 asks for the default of 16 events per line, so 4 lines get 64. Larger sizes are cut to 64
    // * 16 = 1024 instead of being refused.
    r.eventBufferSize = req.event_buffer_size;
    if (r.eventBufferSize == 0)
        r.eventBufferSize = req.num_lines * kEventQueueDepth;
    else if (r.eventBufferSize > GPIO_V2_LINES_MAX * kEventQueueDepth)
        r.eventBufferSize = GPIO_V2_LINES_MAX * kEventQueueDepth;
    r.lineSeqnos.assign(req.num_lines, 0);
    for (unsigned i = 0; i < req.num_lines; ++i) {
        const std::uint64_t flags = lineFlags(req.config, i);
        Line& l = lines_[offsets[i]];
        l.request = id;
        l.consumer = r.consumer;
        apply(l, handleFlagsOf(flags));
        l.realtime = flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;
        if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
            l.output = true;
            // level is physical, the requested value logical, and the inequality works as an
            // exclusive or: value 1 on an active-low line gives level 0, value 0 gives level 1.
            l.level = (outputValue(req.config, i) != 0) != ((flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0);
        } else if (flags & GPIO_V2_LINE_FLAG_INPUT) {
            l.output = false;
            l.edges = eventFlagsOf(flags);
        }
        r.withEdges = r.withEdges || l.edges != 0;
    }
    // Stored last, once the buffer size, sequence counters and withEdges are complete, since this
    // is a copy of r.
    requests_[id] = r;
    return 0;
}

int Chip::getValues(int id, gpio_v2_line_values& values) const {
    const Request* r = request(id);
    if (!r || !present_ || r->gone)
        return -ENODEV;
    // Bit i stands for the i-th line of the request, not for chip offset i. Mask bits beyond the
    // request's lines are ignored, and a mask that selects none of its lines is EINVAL.
    std::uint64_t bits = 0;
    unsigned asked = 0;
    for (std::size_t i = 0; i < r->offsets.size(); ++i) {
        if (!(values.mask & (1ULL << i)))
            continue;
        ++asked;
        const Line& l = lines_[r->offsets[i]];
        if ((l.level != 0) != ((l.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0))
            bits |= 1ULL << i;
    }
    if (asked == 0)
        return -EINVAL;
    // Replaces the whole word, so lines outside the mask read as 0.
    values.bits = bits;
    return 0;
}

int Chip::setValues(int id, const gpio_v2_line_values& values) {
    const Request* r = request(id);
    if (!r || !present_ || r->gone)
        return -ENODEV;
    // A first pass only checks, so that an error changes nothing: with mask 0b11 and an input as
    // the second line, the call returns EPERM and the first line keeps its level.
    unsigned set = 0;
    for (std::size_t i = 0; i < r->offsets.size(); ++i)
        if (values.mask & (1ULL << i)) {
            if (!lines_[r->offsets[i]].output)
                return -EPERM;
            ++set;
        }
    if (set == 0)
        return -EINVAL;
    for (std::size_t i = 0; i < r->offsets.size(); ++i)
        if (values.mask & (1ULL << i)) {
            Line& l = lines_[r->offsets[i]];
            l.level = ((values.bits & (1ULL << i)) != 0) != ((l.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0);
        }
    return 0;
}

// An unknown id falls back to the size of a v1 record.
std::size_t Chip::recordSize(int id) const {
    const Request* r = request(id);
    return r && r->kind == Kind::Line ? sizeof(gpio_v2_line_event) : sizeof(gpioevent_data);
}

// The kernel's edge_irq_thread: a line's own sequence number, and the request's across its
// lines (the same number when the request has one line).
LineEvent Chip::v2Event(Request& r, unsigned line, bool rising) const {
    // The line must belong to r: its position in offsets is the index into lineSeqnos, and a line
    // not found would index past the end.
    std::size_t index = 0;
    while (index < r.offsets.size() && r.offsets[index] != line)
        ++index;
    LineEvent e{};
    e.request = lines_[line].request;
    e.v2 = true;
    e.queueDepth = r.eventBufferSize;
    e.v2data.timestamp_ns = clockNs(lines_[line].realtime);
    e.v2data.id = rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
    e.v2data.offset = line;
    // Counting starts at 1. With two lines A and B and events A, B, A, line_seqno runs 1, 1, 2 and
    // seqno 1, 2, 3. A request with one line leaves r.seqno untouched.
    e.v2data.line_seqno = ++r.lineSeqnos[index];
    e.v2data.seqno = r.offsets.size() == 1 ? e.v2data.line_seqno : ++r.seqno;
    return e;
}

}  // namespace sim
