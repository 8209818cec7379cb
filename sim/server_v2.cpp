// The board's answers at the GPIO chip's v2 interface: line info, line requests and values.
// Each is logged in the words of the v1 call that says the same, so a scenario reads the same
// call log from a daemon on either interface.
#include "server.h"

#include "ioctl_args.h"

#include <fcntl.h>

#include <cstring>

namespace sim {

namespace {

// The request's lines that a value mask names, in the request's order.
std::vector<unsigned> masked(const Chip::Request* r, std::uint64_t mask) {
    std::vector<unsigned> out;
    // Bit i of the mask stands for the i-th line of the request, not for chip offset i: with
    // offsets {17, 22, 27}, mask 0b101 gives {17, 27}. A null request gives no lines, and the
    // bound of 64 keeps the shift within the mask's width.
    for (std::size_t i = 0; r && i < r->offsets.size() && i < 64; ++i)
        if (mask & (1ULL << i))
            out.push_back(r->offsets[i]);
    return out;
}

std::string linesText(const std::vector<unsigned>& lines) {
    return lines.empty() ? "none" : renderOffsets(lines);
}

}  // namespace

void Server::doLineInfoV2(Call& call, Lock&) {
    gpio_v2_line_info info = argument<gpio_v2_line_info>(call.req);
    // The call is logged even when a failure rule answers it; the chip is then not asked.
    if (answerFailing(call, "line_info " + std::to_string(info.offset), "line_info", static_cast<int>(info.offset)))
        return;
    answer(call, chip_.lineInfo(info));
    if (call.rep.result == 0)
        giveBack(call.rep, info);
}

void Server::doLineRequest(Call& call, Lock&) {
    gpio_v2_line_request req = argument<gpio_v2_line_request>(call.req);
    const ReceivedRequest r = received(req);
    // A request that v1 could also express takes the v1 call's name, so a failure rule written for
    // that name matches it here too.
    const char* op = r.v2Only ? "line_request" : r.events ? "line_event" : "line_handle";
    // -1 stands for a request that names no line.
    const int line = r.offsets.empty() ? -1 : static_cast<int>(r.offsets[0]);
    if (answerFailing(call, record_.request(call.client.run, r), op, line))
        return;
    Descriptor* d = grantLine(call, kLineRequestFd, [&](int id) { return chip_.requestLines(req, id); });
    if (!d)
        return;
    // The board keeps its own duplicate of the descriptor being handed over, through which it can
    // see what is still queued for the daemon.
    d->peekFd = fcntl(call.passFd, F_DUPFD_CLOEXEC, 0);
    d->recordSize = sizeof(gpio_v2_line_event);
    // A descriptor number of this process would mean nothing in the daemon; the real one travels
    // with the reply as passFd.
    req.fd = -1;
    giveBack(call.rep, req);
}

void Server::doGetValuesV2(Call& call, Lock&) {
    const int id = call.descriptor;
    gpio_v2_line_values values = argument<gpio_v2_line_values>(call.req);
    const std::vector<unsigned> lines = masked(chip_.request(id), values.mask);
    if (answerFailing(call, "get_values " + linesText(lines), "get_values",
                      lines.empty() ? -1 : static_cast<int>(lines[0])))
        return;
    answer(call, chip_.getValues(id, values));
    if (call.rep.result == 0)
        giveBack(call.rep, values);
}

void Server::doSetValuesV2(Call& call, Lock&) {
    const int id = call.descriptor;
    const Chip::Request* r = chip_.request(id);
    const gpio_v2_line_values values = argument<gpio_v2_line_values>(call.req);
    // Offset and level of each masked line. With offsets {17, 22}, mask 0b11 and bits 0b01 this
    // holds (17, 1) and (22, 0).
    std::vector<std::pair<unsigned, int>> set;
    for (std::size_t i = 0; r && i < r->offsets.size() && i < 64; ++i)
        if (values.mask & (1ULL << i))
            set.push_back({r->offsets[i], (values.bits & (1ULL << i)) != 0});
    std::string text = "set_values ";
    std::vector<unsigned> lines;
    lines.reserve(set.size());
    for (const auto& s : set)
        lines.push_back(s.first);
    text += linesText(lines);
    // The levels follow in the same order as the lines, here " 1,0".
    for (std::size_t i = 0; i < set.size(); ++i)
        text += (i ? "," : " ") + std::to_string(set[i].second);
    if (answerFailing(call, text, "set_values", lines.empty() ? -1 : static_cast<int>(lines[0])))
        return;
    answer(call, chip_.setValues(id, values));
    if (call.rep.result == 0 && hooks_.onSetValue && !set.empty()) {
        // The lambda runs after this method has returned and the lock is released, so it owns
        // copies of the hook and the pairs.
        auto hook = hooks_.onSetValue;
        call.after = [hook, set] {
            for (const auto& s : set)
                hook(s.first, s.second);
        };
    }
}

}  // namespace sim
