// The GPIO chip model: what the kernel's v1 character device accepts, refuses and reports.
#include "chip.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint32_t kValidHandleFlags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT |
                                            GPIOHANDLE_REQUEST_ACTIVE_LOW | GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                            GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE |
                                            GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE;
constexpr std::uint32_t kValidEventFlags = GPIOEVENT_REQUEST_RISING_EDGE | GPIOEVENT_REQUEST_FALLING_EDGE;
// At most one of these may be set in a request; the checks below count the bits.
constexpr std::uint32_t kBiasFlags =
    GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;

struct FlagName {
    std::uint32_t bit;
    const char* name;
};

constexpr FlagName kHandleFlagNames[] = {
    {GPIOHANDLE_REQUEST_INPUT, "input"},
    {GPIOHANDLE_REQUEST_OUTPUT, "output"},
    {GPIOHANDLE_REQUEST_ACTIVE_LOW, "active_low"},
    {GPIOHANDLE_REQUEST_OPEN_DRAIN, "open_drain"},
    {GPIOHANDLE_REQUEST_OPEN_SOURCE, "open_source"},
    {GPIOHANDLE_REQUEST_BIAS_PULL_UP, "bias_pull_up"},
    {GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, "bias_pull_down"},
    {GPIOHANDLE_REQUEST_BIAS_DISABLE, "bias_disable"},
};

constexpr FlagName kEventFlagNames[] = {
    {GPIOEVENT_REQUEST_RISING_EDGE, "rising_edge"},
    {GPIOEVENT_REQUEST_FALLING_EDGE, "falling_edge"},
};

// Renders a flag word as names joined by "|", in table order. Each named bit is cleared as it is
// written, so what remains is unknown and is shown in hex: input plus an unnamed 0x100 gives
// "input|0x100", and zero gives "none".
template <std::size_t N>
std::string flagsText(std::uint32_t flags, const FlagName (&names)[N]) {
    std::string s;
    for (const FlagName& f : names)
        if (flags & f.bit) {
            s += (s.empty() ? "" : "|") + std::string(f.name);
            flags &= ~f.bit;
        }
    if (flags) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", flags);
        s += (s.empty() ? "" : "|") + std::string(buf);
    }
    return s.empty() ? "none" : s;
}

// The rules of the kernel's linehandle_validate_flags.
int validateHandleFlags(std::uint32_t flags) {
    const bool in = flags & GPIOHANDLE_REQUEST_INPUT;
    const bool out = flags & GPIOHANDLE_REQUEST_OUTPUT;
    const bool drain = flags & GPIOHANDLE_REQUEST_OPEN_DRAIN;
    const bool source = flags & GPIOHANDLE_REQUEST_OPEN_SOURCE;
    if (flags & ~kValidHandleFlags)
        return -EINVAL;
    if (in && out)
        return -EINVAL;
    if (drain && source)
        return -EINVAL;
    // Open drain and open source describe how an output is driven, so they need the output flag.
    if (!out && (drain || source))
        return -EINVAL;
    // A bias needs a direction. Without bias or drive flags, a request may name neither direction,
    // which leaves each line's direction as it is.
    if (!in && !out && (flags & kBiasFlags))
        return -EINVAL;
    if (__builtin_popcount(flags & kBiasFlags) > 1)
        return -EINVAL;
    return 0;
}

}  // namespace

std::string consumerLabel(const char* text, std::size_t size) {
    // The last byte of the field is never used as text, so a 32-byte field with no terminator
    // yields 31 characters instead of a read past its end. The size must be at least 1.
    return std::string(text, strnlen(text, size - 1));
}

std::uint64_t clockNs(bool realtime) {
    timespec now;
    clock_gettime(realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication so that it is done in 64 bits: 2 s and 5
    // ns give 2000000005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string handleFlagsText(std::uint32_t flags) {
    return flagsText(flags, kHandleFlagNames);
}
std::string eventFlagsText(std::uint32_t flags) {
    return flagsText(flags, kEventFlagNames);
}

std::string renderOffsets(const std::vector<unsigned>& offsets) {
    std::string s;
    for (std::size_t i = 0; i < offsets.size(); ++i)
        s += (i ? "," : "") + std::to_string(offsets[i]);
    return s;
}

ReceivedRequest received(const gpiohandle_request& req) {
    ReceivedRequest r;
    // A request is recorded as it arrived, before the chip has judged it, so its line count may
    // exceed the arrays. The copy stops at GPIOHANDLES_MAX; requestHandle refuses such a request
    // itself.
    const std::uint32_t n = req.lines <= GPIOHANDLES_MAX ? req.lines : GPIOHANDLES_MAX;
    r.offsets.assign(req.lineoffsets, req.lineoffsets + n);
    r.defaults.assign(req.default_values, req.default_values + n);
    r.flags = req.flags;
    r.consumer = consumerLabel(req.consumer_label, sizeof req.consumer_label);
    return r;
}

ReceivedRequest received(const gpioevent_request& req) {
    ReceivedRequest r;
    r.events = true;
    r.offsets = {req.lineoffset};
    r.flags = req.handleflags;
    r.eventFlags = req.eventflags;
    r.consumer = consumerLabel(req.consumer_label, sizeof req.consumer_label);
    return r;
}

std::string render(const ReceivedRequest& req) {
    const std::string offsets = req.offsets.empty() ? "none" : renderOffsets(req.offsets);
    // This form is tested first because its flags are kept in v2Flags; the two forms below read
    // flags and eventFlags instead.
    if (req.v2Only)
        return "line_request " + offsets + " flags=" + v2FlagsText(req.v2Flags) + " consumer=" + req.consumer;
    if (req.events)
        return "line_event " + offsets + " handleflags=" + handleFlagsText(req.flags) +
               " eventflags=" + eventFlagsText(req.eventFlags) + " consumer=" + req.consumer;
    std::string defaults;
    for (std::size_t i = 0; i < req.defaults.size(); ++i)
        defaults += (i ? "," : "") + std::to_string(req.defaults[i]);
    return "line_handle " + offsets + " flags=" + handleFlagsText(req.flags) +
           " default=" + (defaults.empty() ? "none" : defaults) + " consumer=" + req.consumer;
}

Chip::Request Chip::newRequest(Kind kind, std::vector<unsigned> offsets, std::string consumer) {
    Request r;
    r.kind = kind;
    r.offsets = std::move(offsets);
    r.consumer = std::move(consumer);
    return r;
}

int Chip::chipInfo(gpiochip_info& info) const {
    if (!present_)
        return -ENODEV;
    std::memset(&info, 0, sizeof info);
    std::snprintf(info.name, sizeof info.name, "%s", kChipName);
    std::snprintf(info.label, sizeof info.label, "%s", kChipLabel);
    info.lines = kChipLines;
    return 0;
}

int Chip::lineInfo(gpioline_info& info) const {
    if (!present_)
        return -ENODEV;
    if (info.line_offset >= kChipLines)
        return -EINVAL;
    // The struct is both question and answer: the offset has to be saved before the memset wipes
    // it.
    const unsigned offset = info.line_offset;
    const Line& l = lines_[offset];
    std::memset(&info, 0, sizeof info);
    info.line_offset = offset;
    // A request id of -1 marks a free line. Any claimed line is reported as in use, whichever kind
    // of request holds it.
    if (l.request >= 0)
        info.flags |= GPIOLINE_FLAG_KERNEL;
    // The direction comes from its own field, because apply strips the direction bits from the
    // stored flags.
    if (l.output)
        info.flags |= GPIOLINE_FLAG_IS_OUT;
    if (l.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW)
        info.flags |= GPIOLINE_FLAG_ACTIVE_LOW;
    if (l.flags & GPIOHANDLE_REQUEST_OPEN_DRAIN)
        info.flags |= GPIOLINE_FLAG_OPEN_DRAIN;
    if (l.flags & GPIOHANDLE_REQUEST_OPEN_SOURCE)
        info.flags |= GPIOLINE_FLAG_OPEN_SOURCE;
    if (l.flags & GPIOHANDLE_REQUEST_BIAS_PULL_UP)
        info.flags |= GPIOLINE_FLAG_BIAS_PULL_UP;
    if (l.flags & GPIOHANDLE_REQUEST_BIAS_PULL_DOWN)
        info.flags |= GPIOLINE_FLAG_BIAS_PULL_DOWN;
    if (l.flags & GPIOHANDLE_REQUEST_BIAS_DISABLE)
        info.flags |= GPIOLINE_FLAG_BIAS_DISABLE;
    std::snprintf(info.consumer, sizeof info.consumer, "%s", l.consumer.c_str());
    return 0;
}

// Lines beyond the chip are refused before lines in use, as the kernel looks them up one by one.
int Chip::claim(const std::vector<unsigned>& offsets) const {
    // Only checks and changes nothing, so a refused request leaves every line untouched. The first
    // offset that fails decides the error.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] >= kChipLines)
            return -EINVAL;
        if (lines_[offsets[i]].request >= 0)
            return -EBUSY;
        // A line named twice in one request is still free in lines_, so it has to be found among
        // the earlier offsets: {4, 4} fails with -EBUSY at the second 4.
        for (std::size_t j = 0; j < i; ++j)
            if (offsets[j] == offsets[i])
                return -EBUSY;
    }
    return 0;
}

void Chip::apply(Line& line, std::uint32_t flags) {
    // Replaces all the stored flags, so those of an earlier configuration do not linger. The
    // direction is kept in line.output, which lets release clear the flags without changing it.
    line.flags = flags & ~(GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT);
}

int Chip::requestHandle(gpiohandle_request& req, int id) {
    if (!present_)
        return -ENODEV;
    // This has to come before the offsets are copied, since the count is the caller's and the
    // array holds only GPIOHANDLES_MAX entries.
    if (req.lines == 0 || req.lines > GPIOHANDLES_MAX)
        return -EINVAL;
    if (int err = validateHandleFlags(req.flags))
        return err;
    std::vector<unsigned> offsets(req.lineoffsets, req.lineoffsets + req.lines);
    if (int err = claim(offsets))
        return err;
    Request r = newRequest(Kind::Handle, offsets, consumerLabel(req.consumer_label, sizeof req.consumer_label));
    r.flags = req.flags;
    const bool activeLow = req.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW;
    // Nothing from here on can fail, so a request gets all of its lines or none.
    for (std::uint32_t i = 0; i < req.lines; ++i) {
        Line& l = lines_[offsets[i]];
        l.request = id;
        l.consumer = r.consumer;
        apply(l, req.flags);
        if (req.flags & GPIOHANDLE_REQUEST_OUTPUT) {
            l.output = true;
            // The stored level is the physical one, while default values are logical. On an
            // active-low line a default of 1 therefore stores 0, and a default of 0 stores 1.
            l.level = (req.default_values[i] != 0) != activeLow;
        } else if (req.flags & GPIOHANDLE_REQUEST_INPUT) {
            l.output = false;
        }
    }
    // An entry with the same id would be overwritten, so the caller must pass an id that is not in
    // use.
    requests_[id] = r;
    return 0;
}

int Chip::requestEvent(gpioevent_request& req, int id) {
    if (!present_)
        return -ENODEV;
    const std::uint32_t f = req.handleflags;
    if (req.lineoffset >= kChipLines)
        return -EINVAL;
    // An eventflags of zero passes this test; the line is then claimed, but setLevel never finds a
    // wanted edge for it.
    if ((f & ~kValidHandleFlags) || (req.eventflags & ~kValidEventFlags))
        return -EINVAL;
    // Events are for inputs only.
    if (f & (GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE))
        return -EINVAL;
    if (__builtin_popcount(f & kBiasFlags) > 1)
        return -EINVAL;
    if (int err = claim({req.lineoffset}))
        return err;
    Request r = newRequest(Kind::Event, {req.lineoffset}, consumerLabel(req.consumer_label, sizeof req.consumer_label));
    r.flags = f;
    r.eventFlags = req.eventflags;
    Line& l = lines_[req.lineoffset];
    l.request = id;
    l.consumer = r.consumer;
    l.output = false;
    apply(l, f);
    requests_[id] = r;
    return 0;
}

const Chip::Request* Chip::request(int id) const {
    // The pointer is good only until the request is released. Free lines carry the id -1, which
    // gives null here as long as real ids are not negative.
    auto it = requests_.find(id);
    return it == requests_.end() ? nullptr : &it->second;
}

int Chip::getValues(int id, gpiohandle_data& data) const {
    const Request* r = request(id);
    // An unknown id, an unplugged chip and a request that was hung up all look the same to the
    // caller.
    if (!r || !present_ || r->gone)
        return -ENODEV;
    std::memset(&data, 0, sizeof data);
    for (std::size_t i = 0; i < r->offsets.size(); ++i) {
        const Line& l = lines_[r->offsets[i]];
        // Turns the physical level into the logical value: HIGH reads as 1 on a plain line and as
        // 0 on an active-low one.
        data.values[i] = static_cast<std::uint8_t>((l.level != 0) != ((l.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0));
    }
    return 0;
}

int Chip::setValues(int id, const gpiohandle_data& data) {
    const Request* r = request(id);
    if (!r || !present_ || r->gone)
        return -ENODEV;
    // An event line is an input by definition; the kernel knows no such request there.
    if (r->kind == Kind::Event)
        return -EINVAL;
    // Only the first line's direction is looked at. A request or setConfig that names a direction
    // gives it to all of its lines.
    if (!lines_[r->offsets[0]].output)
        return -EPERM;
    for (std::size_t i = 0; i < r->offsets.size(); ++i) {
        Line& l = lines_[r->offsets[i]];
        l.level = (data.values[i] != 0) != ((l.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0);
    }
    return 0;
}

int Chip::setConfig(int id, const gpiohandle_config& config) {
    const Request* r = request(id);
    if (!r || !present_ || r->gone)
        return -ENODEV;
    if (r->kind == Kind::Event)
        return -EINVAL;
    if (int err = validateHandleFlags(config.flags))
        return err;
    // Unlike requestHandle, a new configuration has to name a direction.
    if (!(config.flags & (GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT)))
        return -EINVAL;
    const bool activeLow = config.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW;
    for (std::size_t i = 0; i < r->offsets.size(); ++i) {
        Line& l = lines_[r->offsets[i]];
        // Flags not repeated in the new configuration are lost, such as a bias set by the original
        // request.
        apply(l, config.flags);
        l.output = config.flags & GPIOHANDLE_REQUEST_OUTPUT;
        // A line turned into an input keeps its level until the scenario changes it.
        if (l.output)
            l.level = (config.default_values[i] != 0) != activeLow;
    }
    // r is a pointer to const, so the update goes through the map. The id was found above, so no
    // entry is added.
    requests_[id].flags = config.flags;
    return 0;
}

void Chip::release(int id) {
    // An unknown id is ignored, so a second release of the same request does nothing. A request
    // that was hung up can still be released, and that is what frees its lines.
    auto it = requests_.find(id);
    if (it == requests_.end())
        return;
    // The direction stays as it was; the request's flags and label go.
    for (unsigned offset : it->second.offsets) {
        Line& l = lines_[offset];
        // Only lines still held under this id are reset, so a line belonging to another request
        // would be left alone.
        if (l.request == id) {
            l.request = -1;
            l.flags = 0;
            l.edges = 0;
            l.realtime = false;
            l.consumer.clear();
        }
    }
    // The erase comes last because the loop reads the offsets out of this entry.
    requests_.erase(it);
}

bool Chip::eventRequested(unsigned line) const {
    const Request* r = request(lines_[line].request);
    // A v1 event request counts whatever its edges are; a v2 request counts only if this line has
    // edges set.
    return r && !r->gone && (r->kind == Kind::Event || (r->kind == Kind::Line && lines_[line].edges != 0));
}

std::vector<LineEvent> Chip::setLevel(unsigned line, int level) {
    std::vector<LineEvent> events;
    Line& l = lines_[line];
    // Any non-zero level becomes 1, so the comparisons below can rely on exactly 0 or 1. Setting 5
    // on a HIGH line is no change and gives no event.
    level = level != 0;
    if (l.level == level)
        return events;
    // The level is stored before the request is looked at, so it also changes on a free line, on
    // one that was hung up and on an unplugged chip; only the event is withheld.
    l.level = level;
    auto it = requests_.find(l.request);
    if (it == requests_.end() || it->second.kind == Kind::Handle || it->second.gone || !present_)
        return events;
    // The edge is the logical one: on an active-low line a fall to 0 counts as rising, and is
    // reported if rising edges were asked for.
    const bool rising = level != ((l.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0);
    const std::uint32_t wanted = rising ? GPIOEVENT_REQUEST_RISING_EDGE : GPIOEVENT_REQUEST_FALLING_EDGE;
    // A v1 event request keeps its edges to itself; a v2 request sets them on each line, where
    // line info shows them.
    const std::uint32_t edges = it->second.kind == Kind::Event ? it->second.eventFlags : l.edges;
    if (!(edges & wanted))
        return events;
    if (it->second.kind == Kind::Line) {
        events.push_back(v2Event(it->second, line, rising));
        return events;
    }
    LineEvent e{};
    e.request = l.request;
    // v1 events carry the monotonic clock, not the time of day.
    e.data.timestamp = clockNs(false);
    e.data.id = rising ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
    events.push_back(e);
    return events;
}

void Chip::hangUp(unsigned line) {
    auto it = requests_.find(lines_[line].request);
    // The request is marked but keeps its lines, so a new request for one of them still gets
    // -EBUSY until release is called.
    if (it != requests_.end())
        it->second.gone = true;
}

void Chip::unplug() {
    present_ = false;
    // Each request is marked as well, so eventRequested, which does not look at present_, also
    // turns false.
    for (auto& r : requests_)
        r.second.gone = true;
}

}  // namespace sim
