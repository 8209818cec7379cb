// The simulated board: answers the preload library's calls from the chip and bus models,
// delivers line events, and keeps the record of each daemon it launched.
#include "board.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void removeTree(const std::string& path) {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "board: could not remove %s\n", path.c_str());
}

std::string hex(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

void sendReply(int fd, Reply& rep, int passFd = -1) {
    iovec iov{&rep, offsetof(Reply, data) + rep.len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
    }
    sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// The request's argument struct, as the daemon passed it.
template <typename T>
T argument(const Request& req) {
    T value;
    std::memset(&value, 0, sizeof value);
    std::memcpy(&value, req.data, std::min<std::size_t>(req.len, sizeof value));
    return value;
}

// The struct the kernel copies back to the caller.
template <typename T>
void giveBack(Reply& rep, const T& value) {
    std::memcpy(rep.data, &value, sizeof value);
    rep.len = sizeof value;
}

const char* kindName(Kind kind) {
    switch (kind) {
        case kChipFd:
            return "chip";
        case kLineHandleFd:
            return "line_handle";
        case kLineEventFd:
            return "line_event";
        case kBusFd:
            return "bus";
        default:
            return "unknown";
    }
}

}  // namespace

// Which request on which kind of descriptor the board answers, and how. A request on a kind of
// descriptor not listed for it fails with EINVAL, as the kernel's GPIO drivers answer.
const Board::IoctlRow Board::kIoctlRows[] = {
    {kChipFd, GPIO_GET_CHIPINFO_IOCTL, &Board::doChipInfo},
    {kChipFd, GPIO_GET_LINEINFO_IOCTL, &Board::doLineInfo},
    {kChipFd, GPIO_GET_LINEHANDLE_IOCTL, &Board::doLineHandle},
    {kChipFd, GPIO_GET_LINEEVENT_IOCTL, &Board::doLineEvent},
    {kLineHandleFd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &Board::doGetValues},
    {kLineEventFd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &Board::doGetValues},
    {kLineHandleFd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &Board::doSetValues},
    {kLineHandleFd, GPIOHANDLE_SET_CONFIG_IOCTL, &Board::doSetConfig},
};

Board::Board(const std::string& htmlDir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vadok-board-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("board: mkdtemp failed");
    dir_ = buf.data();
    chmod(dir_.c_str(), 0755);
    html_ = htmlDir.empty() ? dir_ + "/html" : htmlDir;
    for (const std::string& d : {html_, ramdisk(), calDir()})
        mkdir(d.c_str(), 0777);

    socketPath_ = dir_ + "/board.sock";
    launcher_ = Launcher(dir_, html_, socketPath_);
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        listen(listenFd_, 8) < 0)
        throw std::runtime_error("board: cannot listen on " + socketPath_);
    if (pipe2(wakeFd_, O_CLOEXEC) < 0)
        throw std::runtime_error("board: pipe failed");
    thread_ = std::thread([this] { serve(); });
}

Board::~Board() {
    std::size_t count;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& r : runs_)
            if (!r.ended && r.pid > 0)
                kill(r.pid, SIGKILL);
        count = runs_.size();
    }
    for (std::size_t i = 0; i < count; ++i)
        waitExit(static_cast<int>(i), 5000);
    for (auto& t : relays_)
        t.join();
    {
        std::lock_guard<std::mutex> lock(m_);
        quit_ = true;
    }
    char b = 0;
    if (write(wakeFd_[1], &b, 1) < 0) {
    }
    thread_.join();
    for (auto& c : clients_)
        if (c.fd >= 0)
            close(c.fd);
    for (auto& r : runs_)
        if (r.pidfd >= 0)
            close(r.pidfd);
    for (auto& d : descriptors_) {
        if (d.second.boardEnd >= 0)
            close(d.second.boardEnd);
        if (d.second.peekFd >= 0)
            close(d.second.peekFd);
    }
    close(listenFd_);
    close(wakeFd_[0]);
    close(wakeFd_[1]);
    const char* keep = std::getenv("VADOK_SIM_KEEP");
    if (!keep || !*keep)
        removeTree(dir_);
}

// ---------------------------------------------------------------- scenario

int Board::queuedLocked(const Descriptor& d) const {
    int bytes = 0;
    if (d.peekFd < 0 || ioctl(d.peekFd, FIONREAD, &bytes) < 0)
        return 0;
    return bytes / static_cast<int>(sizeof(gpioevent_data));
}

// Each event goes into its descriptor's queue unless that is full: then, as the kernel's v1
// queue does, the newest event is dropped. Sending never blocks, since the lock is held.
void Board::deliverLocked(const std::vector<LineEvent>& events) {
    for (const LineEvent& e : events) {
        auto it = descriptors_.find(e.request);
        if (it == descriptors_.end() || it->second.boardEnd < 0)
            continue;
        if (queuedLocked(it->second) >= static_cast<int>(kEventQueueDepth) ||
            send(it->second.boardEnd, &e.data, sizeof e.data, MSG_DONTWAIT | MSG_NOSIGNAL) !=
                static_cast<ssize_t>(sizeof e.data))
            ++dropped_;
    }
}

void Board::setLevel(unsigned line, int level) {
    std::lock_guard<std::mutex> lock(m_);
    deliverLocked(chip_.setLevel(line, level));
    cv_.notify_all();
}

void Board::edge(unsigned line, int levelAfter) {
    std::lock_guard<std::mutex> lock(m_);
    deliverLocked(chip_.setLevel(line, 0));
    deliverLocked(chip_.setLevel(line, 1));
    deliverLocked(chip_.setLevel(line, levelAfter));
    cv_.notify_all();
}

void Board::hangUp(unsigned line) {
    std::lock_guard<std::mutex> lock(m_);
    const int id = chip_.requestOf(line);
    chip_.hangUp(line);
    auto it = descriptors_.find(id);
    if (it != descriptors_.end() && it->second.boardEnd >= 0) {
        close(it->second.boardEnd);
        it->second.boardEnd = -1;
    }
    cv_.notify_all();
}

void Board::holdLine(unsigned line, const std::string& consumer) {
    std::lock_guard<std::mutex> lock(m_);
    gpiohandle_request req;
    std::memset(&req, 0, sizeof req);
    req.lineoffsets[0] = line;
    req.lines = 1;
    req.flags = GPIOHANDLE_REQUEST_INPUT;
    std::snprintf(req.consumer_label, sizeof req.consumer_label, "%s", consumer.c_str());
    // An id no descriptor of a daemon has, so nothing a daemon closes releases it.
    if (chip_.requestHandle(req, nextDescriptor_++) < 0)
        throw std::runtime_error("board: cannot hold line " + std::to_string(line));
}

void Board::unplugChip() {
    std::lock_guard<std::mutex> lock(m_);
    chip_.unplug();
    for (auto& d : descriptors_)
        if (d.second.boardEnd >= 0) {
            close(d.second.boardEnd);
            d.second.boardEnd = -1;
        }
    cv_.notify_all();
}

int Board::level(unsigned line) {
    std::lock_guard<std::mutex> lock(m_);
    return chip_.level(line);
}

int Board::droppedEvents() {
    std::lock_guard<std::mutex> lock(m_);
    return dropped_;
}

void Board::fail(const std::string& call, int line, int err, int times) {
    const int op = operationIndex(call);
    std::lock_guard<std::mutex> lock(m_);
    rules_.push_back(Rule{op, line, err, times});
}

void Board::withoutNode(const std::string& node) {
    std::lock_guard<std::mutex> lock(m_);
    absentNodes_.push_back(node);
}

void Board::queueRead(std::vector<unsigned char> bytes) {
    std::lock_guard<std::mutex> lock(m_);
    bus_.queueRead(std::move(bytes));
}

void Board::queueReadError(int err) {
    std::lock_guard<std::mutex> lock(m_);
    bus_.queueReadError(err);
}

void Board::queueWrite(long result, int err) {
    std::lock_guard<std::mutex> lock(m_);
    bus_.queueWrite(result, err);
}

void Board::realSleeps(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    realSleeps_ = on;
}

void Board::waitTimeoutMs(int ms) {
    std::lock_guard<std::mutex> lock(m_);
    waitTimeoutMs_ = ms;
}

// ---------------------------------------------------------------- serving the preload

void Board::log(const Client& c, std::string text) {
    if (onCall)
        onCall(text);
    log_.push_back(Entry{c.run, std::move(text)});
}

bool Board::answerFailing(Call& call, std::string text, const char* op, int line) {
    log(call.client, std::move(text));
    const int index = operationIndex(op);
    for (auto& r : rules_)
        if (r.op == index && (r.line < 0 || r.line == line) && r.times != 0) {
            if (r.times > 0)
                --r.times;
            call.held = r.err == kHold;
            call.rep.result = -1;
            call.rep.err = r.err;
            return true;
        }
    return false;
}

void Board::answer(Call& call, int result) {
    call.rep.result = result < 0 ? -1 : result;
    call.rep.err = result < 0 ? -result : 0;
}

void Board::closeDescriptorLocked(int id) {
    auto it = descriptors_.find(id);
    if (it == descriptors_.end())
        return;
    chip_.release(id);
    if (it->second.boardEnd >= 0)
        close(it->second.boardEnd);
    if (it->second.peekFd >= 0)
        close(it->second.peekFd);
    descriptors_.erase(it);
}

void Board::releaseClient(int client) {
    std::vector<int> ids;
    for (const auto& d : descriptors_)
        if (d.second.client == client)
            ids.push_back(d.first);
    for (int id : ids)
        closeDescriptorLocked(id);
}

void Board::serve() {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<int> who;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (quit_)
                return;
            fds.push_back({wakeFd_[0], POLLIN, 0});
            fds.push_back({listenFd_, POLLIN, 0});
            for (std::size_t i = 0; i < clients_.size(); ++i)
                if (!clients_[i].gone) {
                    fds.push_back({clients_[i].fd, POLLIN, 0});
                    who.push_back(static_cast<int>(i));
                }
            for (const auto& r : runs_)
                if (!r.ended && r.pidfd >= 0)
                    fds.push_back({r.pidfd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
            return;
        reap();
        if (fds[0].revents) {
            char b;
            if (read(wakeFd_[0], &b, 1) < 0) {
            }
            continue;
        }
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ucred cred{};
                socklen_t len = sizeof cred;
                getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
                std::lock_guard<std::mutex> lock(m_);
                Client c;
                c.fd = fd;
                c.hostPid = cred.pid;
                clients_.push_back(c);
            }
        }
        for (std::size_t i = 0; i < who.size(); ++i)
            if (fds[i + 2].revents)
                handle(clients_[static_cast<std::size_t>(who[i])]);
    }
}

void Board::handle(Client& c) {
    static const std::map<std::uint32_t, Handler> kHandlers = {
        {kHello, &Board::doHello}, {kAttach, &Board::doAttach},       {kIoctl, &Board::doIoctl},
        {kRead, &Board::doRead},   {kWrite, &Board::doWrite},         {kClose, &Board::doClose},
        {kSleep, &Board::doSleep}, {kPollEnter, &Board::doPollEnter}, {kPollExit, &Board::doPollExit},
    };
    Request req;
    std::memset(&req, 0, offsetof(Request, data));
    ssize_t got = recv(c.fd, &req, sizeof req, 0);
    std::unique_lock<std::mutex> lock(m_);
    const int self = static_cast<int>(&c - clients_.data());
    if (got <= 0) {
        c.gone = true;
        c.inWait = false;
        releaseClient(self);
        cv_.notify_all();
        return;
    }
    if (req.len > kMaxData)
        req.len = kMaxData;
    Reply rep;
    std::memset(&rep, 0, offsetof(Reply, data));
    rep.op = req.op;
    Call call{c, self, req, rep, nullptr, -1, {}};
    auto it = kHandlers.find(req.op);
    if (it == kHandlers.end()) {
        answer(call, -ENOSYS);
    } else {
        if (req.op == kIoctl || req.op == kRead || req.op == kWrite || req.op == kClose) {
            auto d = descriptors_.find(static_cast<int>(req.a));
            if (d == descriptors_.end() || d->second.client != self) {
                answer(call, -EBADF);
                it = kHandlers.end();
            } else {
                call.desc = &d->second;
            }
        }
        if (it != kHandlers.end())
            (this->*(it->second))(call, lock);
    }
    const int fd = c.fd;
    const int passFd = call.passFd;
    const bool held = call.held;
    auto after = std::move(call.after);
    cv_.notify_all();
    lock.unlock();
    if (after)
        after();
    if (!held)
        sendReply(fd, rep, passFd);
    if (passFd >= 0)
        close(passFd);
}

void Board::doHello(Call& call, std::unique_lock<std::mutex>&) {
    call.client.pid = static_cast<int>(call.req.a);
    call.client.run = std::atoi(call.req.text);
}

void Board::doAttach(Call& call, std::unique_lock<std::mutex>&) {
    const Kind kind = static_cast<Kind>(call.req.a);
    if (kind != kChipFd && kind != kBusFd) {
        answer(call, -EINVAL);
        return;
    }
    const int id = nextDescriptor_++;
    Descriptor& d = descriptors_[id];
    d.client = call.self;
    d.kind = kind;
    call.rep.a = id;
}

void Board::doIoctl(Call& call, std::unique_lock<std::mutex>& lock) {
    const unsigned long request = static_cast<unsigned long>(call.req.b);
    if (call.desc->kind == kBusFd) {
        doBusControl(call, lock);
        return;
    }
    for (const IoctlRow& row : kIoctlRows)
        if (row.kind == call.desc->kind && row.request == request) {
            (this->*row.handler)(call, lock);
            return;
        }
    log(call.client, std::string(kindName(call.desc->kind)) + "_ioctl " + hex(request));
    answer(call, -EINVAL);
}

void Board::doChipInfo(Call& call, std::unique_lock<std::mutex>&) {
    if (answerFailing(call, "chip_info", "chip_info", -1))
        return;
    gpiochip_info info;
    answer(call, chip_.chipInfo(info));
    if (call.rep.result == 0)
        giveBack(call.rep, info);
}

void Board::doLineInfo(Call& call, std::unique_lock<std::mutex>&) {
    gpioline_info info = argument<gpioline_info>(call.req);
    const int line = static_cast<int>(info.line_offset);
    if (answerFailing(call, "line_info " + std::to_string(info.line_offset), "line_info", line))
        return;
    answer(call, chip_.lineInfo(info));
    if (call.rep.result == 0)
        giveBack(call.rep, info);
}

// A line request's descriptor is one end of a socket pair; the board keeps the other end,
// for the events and for a hang-up. grant asks the chip for the request under a new id;
// on success the daemon gets its end, and the board's record of it is returned.
Board::Descriptor* Board::grantLine(Call& call, Kind kind, const std::function<int(int id)>& grant) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        answer(call, -ENOMEM);
        return nullptr;
    }
    const int id = nextDescriptor_;
    const int err = grant(id);
    if (err < 0) {
        close(pair[0]);
        close(pair[1]);
        answer(call, err);
        return nullptr;
    }
    ++nextDescriptor_;
    Descriptor& d = descriptors_[id];
    d.client = call.self;
    d.kind = kind;
    d.boardEnd = pair[1];
    call.rep.a = id;
    call.passFd = pair[0];
    return &d;
}

void Board::doLineHandle(Call& call, std::unique_lock<std::mutex>&) {
    gpiohandle_request req = argument<gpiohandle_request>(call.req);
    const int line = req.lines > 0 ? static_cast<int>(req.lineoffsets[0]) : -1;
    requests_.push_back({call.client.run, received(req)});
    if (answerFailing(call, render(requests_.back().second), "line_handle", line))
        return;
    if (!grantLine(call, kLineHandleFd, [&](int id) { return chip_.requestHandle(req, id); }))
        return;
    req.fd = -1;
    giveBack(call.rep, req);
}

void Board::doLineEvent(Call& call, std::unique_lock<std::mutex>&) {
    gpioevent_request req = argument<gpioevent_request>(call.req);
    requests_.push_back({call.client.run, received(req)});
    if (answerFailing(call, render(requests_.back().second), "line_event", static_cast<int>(req.lineoffset)))
        return;
    Descriptor* d = grantLine(call, kLineEventFd, [&](int id) { return chip_.requestEvent(req, id); });
    if (!d)
        return;
    d->peekFd = fcntl(call.passFd, F_DUPFD_CLOEXEC, 0);
    req.fd = -1;
    giveBack(call.rep, req);
}

void Board::doGetValues(Call& call, std::unique_lock<std::mutex>&) {
    const int id = static_cast<int>(call.req.a);
    const Chip::Request* r = chip_.request(id);
    const std::string lines = r ? renderOffsets(r->offsets) : "?";
    if (answerFailing(call, "get_values " + lines, "get_values", r ? static_cast<int>(r->offsets[0]) : -1))
        return;
    gpiohandle_data data;
    answer(call, chip_.getValues(id, data));
    if (call.rep.result == 0)
        giveBack(call.rep, data);
}

void Board::doSetValues(Call& call, std::unique_lock<std::mutex>&) {
    const int id = static_cast<int>(call.req.a);
    const Chip::Request* r = chip_.request(id);
    const gpiohandle_data data = argument<gpiohandle_data>(call.req);
    std::string text = "set_values " + (r ? renderOffsets(r->offsets) : std::string("?"));
    for (std::size_t i = 0; r && i < r->offsets.size(); ++i)
        text += (i ? "," : " ") + std::to_string(data.values[i]);
    const int line = r ? static_cast<int>(r->offsets[0]) : -1;
    if (answerFailing(call, text, "set_values", line))
        return;
    answer(call, chip_.setValues(id, data));
    if (call.rep.result == 0 && onSetValue && r) {
        auto hook = onSetValue;
        std::vector<std::pair<unsigned, int>> set;
        for (std::size_t i = 0; i < r->offsets.size(); ++i)
            set.push_back({r->offsets[i], data.values[i] != 0});
        call.after = [hook, set] {
            for (const auto& s : set)
                hook(s.first, s.second);
        };
    }
}

void Board::doSetConfig(Call& call, std::unique_lock<std::mutex>&) {
    const int id = static_cast<int>(call.req.a);
    const Chip::Request* r = chip_.request(id);
    const gpiohandle_config config = argument<gpiohandle_config>(call.req);
    const std::string text =
        "set_config " + (r ? renderOffsets(r->offsets) : std::string("?")) + " flags=" + handleFlagsText(config.flags);
    if (answerFailing(call, text, "set_config", r ? static_cast<int>(r->offsets[0]) : -1))
        return;
    answer(call, chip_.setConfig(id, config));
}

void Board::doBusControl(Call& call, std::unique_lock<std::mutex>&) {
    const unsigned long request = static_cast<unsigned long>(call.req.b);
    const unsigned long arg = static_cast<unsigned long>(call.req.c);
    const bool slave = request == I2C_SLAVE;
    const std::string text = slave ? "i2c_slave " + hex(arg) : "bus_ioctl " + hex(request) + " " + hex(arg);
    if (answerFailing(call, text, slave ? "i2c_slave" : "bus_ioctl", -1))
        return;
    answer(call, bus_.control(call.desc->bus, request, arg));
}

void Board::doRead(Call& call, std::unique_lock<std::mutex>& lock) {
    switch (call.desc->kind) {
        case kLineEventFd:
            doEventRead(call, lock);
            return;
        case kBusFd:
            doTransfer(call, lock);
            return;
        default:
            // The chip's own events (line info watches) are not modelled; a handle has no read.
            log(call.client, std::string(kindName(call.desc->kind)) + "_read " + std::to_string(call.req.b));
            answer(call, -EINVAL);
            return;
    }
}

void Board::doWrite(Call& call, std::unique_lock<std::mutex>& lock) {
    if (call.desc->kind == kBusFd) {
        doTransfer(call, lock);
        return;
    }
    log(call.client, std::string(kindName(call.desc->kind)) + "_write " + std::to_string(call.req.b));
    answer(call, -EINVAL);
}

// The preload has already taken what the socket held (req.c records); a failure made on demand
// still consumes them, as a failed copy to the caller does in the kernel.
void Board::doEventRead(Call& call, std::unique_lock<std::mutex>&) {
    const int id = static_cast<int>(call.req.a);
    const Chip::Request* r = chip_.request(id);
    const int line = r ? static_cast<int>(r->offsets[0]) : -1;
    if (answerFailing(call, "event_read " + std::to_string(line), "event_read", line))
        return;
    if (!r || r->gone || !chip_.present())
        answer(call, -ENODEV);
    else if (call.req.b < static_cast<std::int64_t>(sizeof(gpioevent_data)))
        answer(call, -EINVAL);
    else
        answer(call, static_cast<int>(call.req.c * static_cast<std::int64_t>(sizeof(gpioevent_data))));
}

// One bus transaction: a queued answer, the living MSP, or the default; only the MSP's address
// is acknowledged.
void Board::doTransfer(Call& call, std::unique_lock<std::mutex>& lock) {
    const bool isRead = call.req.op == kRead;
    const std::size_t asked = static_cast<std::size_t>(call.req.b);
    const std::size_t moved = std::min(asked, kMaxTransferBytes);
    const std::vector<unsigned char> given(call.req.data, call.req.data + (isRead ? 0 : call.req.len));
    if (answerFailing(call, std::string(isRead ? "bus_read " : "bus_write ") + std::to_string(asked),
                      isRead ? "bus_read" : "bus_write", -1))
        return;
    BusAnswer a{-1, EREMOTEIO, {}};
    // Another address is never acknowledged (a stays a NAK); then come a queued answer,
    // a living MSP, and the default answer, in that order.
    const bool decided = !Bus::reachesMsp(call.desc->bus) || bus_.takeQueued(isRead, a);
    if (decided) {
        // a holds the answer
    } else if (isRead && onRead) {
        auto handler = onRead;
        lock.unlock();
        a = handler(moved);
        lock.lock();
    } else if (!isRead && onWrite) {
        auto handler = onWrite;
        lock.unlock();
        a = handler(given);
        lock.lock();
    } else {
        a = Bus::unanswered(isRead, moved);
    }
    Transfer t = Bus::finish(isRead, moved, given, a);
    t.asked = asked;
    if (isRead && !t.bytes.empty()) {
        std::memcpy(call.rep.data, t.bytes.data(), t.bytes.size());
        call.rep.len = static_cast<std::uint32_t>(t.bytes.size());
    }
    call.rep.result = a.result;
    call.rep.err = a.result < 0 ? a.err : 0;
    transfers_.push_back({call.client.run, t});
}

void Board::doClose(Call& call, std::unique_lock<std::mutex>&) {
    const int id = static_cast<int>(call.req.a);
    std::string text;
    if (call.desc->kind == kLineHandleFd || call.desc->kind == kLineEventFd) {
        const Chip::Request* r = chip_.request(id);
        text = std::string(kindName(call.desc->kind)) + "_close " + (r ? renderOffsets(r->offsets) : "?");
    } else {
        text = std::string(kindName(call.desc->kind)) + "_close";
    }
    log(call.client, text);
    closeDescriptorLocked(id);
}

void Board::doSleep(Call& call, std::unique_lock<std::mutex>&) {
    const long us = static_cast<long>(call.req.a);
    log(call.client, "sleep " + std::to_string(us));
    sleeps_.push_back({call.client.run, us});
    call.rep.a = realSleeps_ ? us : 0;
    if (onSleep) {
        auto hook = onSleep;
        call.after = [hook, us] { hook(us); };
    }
}

void Board::doPollEnter(Call& call, std::unique_lock<std::mutex>&) {
    ++waits_[call.client.run];
    call.rep.a = waitTimeoutMs_ >= 0 ? waitTimeoutMs_ : call.req.b;
    if (!answerFailing(call, "poll " + std::to_string(call.req.a) + " " + std::to_string(call.req.b), "poll", -1))
        call.client.inWait = true;
}

void Board::doPollExit(Call& call, std::unique_lock<std::mutex>&) {
    call.client.inWait = false;
}

// ---------------------------------------------------------------- daemons

int Board::start(const StartOptions& options) {
    std::unique_lock<std::mutex> lock(m_);
    const int index = static_cast<int>(runs_.size());
    const std::vector<std::string> absent = absentNodes_;
    const bool echo = echo_;
    lock.unlock();
    return addRun(launcher_.start(options, index, absent, echo));
}

int Board::startBeside(int run) {
    pid_t target;
    int index;
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return clientOfRun(run) != nullptr; });
        Client* c = clientOfRun(run);
        if (!c)
            throw std::runtime_error("board: run " + std::to_string(run) + " never connected");
        target = c->hostPid;
        index = static_cast<int>(runs_.size());
    }
    return addRun(launcher_.startBeside(target, index, echo_));
}

int Board::addRun(const Run& r) {
    int run;
    {
        std::lock_guard<std::mutex> lock(m_);
        runs_.push_back(r);
        run = static_cast<int>(runs_.size()) - 1;
        if (r.outPipe >= 0) {
            runs_.back().outPipe = runs_.back().errPipe = -1;
            relays_.emplace_back([this, run, o = r.outPipe, e = r.errPipe] { relay(run, o, e); });
        }
    }
    // The board thread takes the new run's descriptor into its wait.
    char b = 0;
    if (write(wakeFd_[1], &b, 1) < 0) {
    }
    return run;
}

// Drains a run's pipes into its files as the bytes arrive, until every writer has gone.
void Board::relay(int run, int outFd, int errFd) {
    std::string outPath, errPath;
    {
        std::lock_guard<std::mutex> lock(m_);
        outPath = runs_[static_cast<std::size_t>(run)].out;
        errPath = runs_[static_cast<std::size_t>(run)].err;
    }
    int fds[2] = {outFd, errFd};
    const std::string* paths[2] = {&outPath, &errPath};
    while (fds[0] >= 0 || fds[1] >= 0) {
        {
            std::lock_guard<std::mutex> lock(m_);
            Run& r = runs_[static_cast<std::size_t>(run)];
            if (fds[0] >= 0 && r.closeOut) {
                close(fds[0]);
                fds[0] = -1;
                r.outClosed = true;
                cv_.notify_all();
            }
        }
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, 20) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = read(fds[i], buf, sizeof buf);
            if (got <= 0) {
                close(fds[i]);
                fds[i] = -1;
                continue;
            }
            std::lock_guard<std::mutex> lock(m_);
            std::ofstream(*paths[i], std::ios::app | std::ios::binary).write(buf, got);
            cv_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(m_);
    runs_[static_cast<std::size_t>(run)].draining = false;
    cv_.notify_all();
}

void Board::closeOutputReader(int run) {
    std::unique_lock<std::mutex> lock(m_);
    const std::size_t i = static_cast<std::size_t>(run);
    runs_.at(i).closeOut = true;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_[i].outClosed || !runs_[i].draining; });
}

Board::Client* Board::clientOfRun(int run) {
    for (auto& c : clients_)
        if (c.run == run)
            return &c;
    return nullptr;
}

void Board::reap() {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& r : runs_)
        if (Launcher::reap(r))
            cv_.notify_all();
}

bool Board::endedLocked(int run) {
    if (run >= static_cast<int>(runs_.size()))
        return false;
    const Run& r = runs_[static_cast<std::size_t>(run)];
    return r.ended && !r.draining;
}

bool Board::waitFor(const std::function<bool()>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

bool Board::settle(int run, int timeoutMs) {
    return waitFor(
        [&] {
            Client* c = clientOfRun(run);
            if (!c || !c->inWait)
                return false;
            const int self = static_cast<int>(c - clients_.data());
            for (const auto& d : descriptors_)
                if (d.second.client == self && d.second.kind == kLineEventFd && d.second.boardEnd >= 0 &&
                    queuedLocked(d.second) > 0)
                    return false;
            return true;
        },
        timeoutMs);
}

int Board::waitExit(int run, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return endedLocked(run); }))
        return -1;
    return runs_[static_cast<std::size_t>(run)].status;
}

int Board::stop(int run, int timeoutMs) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (endedLocked(run))
            return runs_[static_cast<std::size_t>(run)].status;
        Client* c = clientOfRun(run);
        if (c && !c->gone) {
            rules_.insert(rules_.begin(), Rule{operationIndex("poll"), -1, EINTR, 1});
            if (c->inWait) {
                Reply rep;
                std::memset(&rep, 0, offsetof(Reply, data));
                rep.op = kInterrupt;
                rep.err = EINTR;
                sendReply(c->fd, rep);
            }
        }
    }
    return waitExit(run, timeoutMs);
}

bool Board::running(int run) {
    std::lock_guard<std::mutex> lock(m_);
    return run < static_cast<int>(runs_.size()) && !endedLocked(run);
}

std::string Board::out(int run) {
    std::lock_guard<std::mutex> lock(m_);
    return readFile(runs_.at(static_cast<std::size_t>(run)).out);
}

std::string Board::outLocked(int run) const {
    return readFile(runs_.at(static_cast<std::size_t>(run)).out);
}

std::string Board::err(int run) {
    std::lock_guard<std::mutex> lock(m_);
    return readFile(runs_.at(static_cast<std::size_t>(run)).err);
}

int Board::daemonPid(int run) {
    std::lock_guard<std::mutex> lock(m_);
    Client* c = clientOfRun(run);
    return c ? c->pid : -1;
}

pid_t Board::daemonHostPid(int run) {
    std::lock_guard<std::mutex> lock(m_);
    Client* c = clientOfRun(run);
    return c ? c->hostPid : -1;
}

// ---------------------------------------------------------------- observation

std::vector<std::string> Board::calls(int run) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (const auto& e : log_)
        if (e.run == run)
            out.push_back(e.text);
    return out;
}

namespace {

// The entries of one run, in order, from a record kept for every run.
template <typename T>
std::vector<T> ofRun(const std::vector<std::pair<int, T>>& record, int run) {
    std::vector<T> out;
    for (const auto& entry : record)
        if (entry.first == run)
            out.push_back(entry.second);
    return out;
}

}  // namespace

std::vector<Transfer> Board::transfers(int run) {
    std::lock_guard<std::mutex> lock(m_);
    return ofRun(transfers_, run);
}

std::vector<long> Board::sleeps(int run) {
    std::lock_guard<std::mutex> lock(m_);
    return ofRun(sleeps_, run);
}

std::vector<ReceivedRequest> Board::requests(int run) {
    std::lock_guard<std::mutex> lock(m_);
    return ofRun(requests_, run);
}

gpioline_info Board::lineInfo(unsigned line) {
    std::lock_guard<std::mutex> lock(m_);
    gpioline_info info;
    std::memset(&info, 0, sizeof info);
    info.line_offset = line;
    chip_.lineInfo(info);
    return info;
}

int Board::waits(int run) {
    std::lock_guard<std::mutex> lock(m_);
    return waitsLocked(run);
}

int Board::waitsLocked(int run) const {
    auto it = waits_.find(run);
    return it == waits_.end() ? 0 : it->second;
}

std::size_t Board::transferCountLocked(int run) const {
    std::size_t n = 0;
    for (const auto& t : transfers_)
        n += t.first == run;
    return n;
}

}  // namespace sim
