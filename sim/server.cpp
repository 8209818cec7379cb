// The board's side of the preload's protocol: the requests of every daemon, answered from the
// chip and the bus, each by the handler its row in the tables names.
#include "server.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Upper bound on one wait of the serving loop; the wake pipe normally ends the wait sooner when
// the server shuts down.
constexpr int kServeTickMs = 200;

std::string hex(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

// Sends the header and the len bytes of data in use, not the whole buffer. A passFd travels as
// SCM_RIGHTS, which gives the receiver a descriptor of its own, so the caller must still close
// passFd. MSG_NOSIGNAL turns a daemon that has already gone into a failed send instead of a
// SIGPIPE for the board's process.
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
    // A message shorter than the struct leaves the rest of it zero, and a longer one is cut at the
    // struct's size.
    std::memset(&value, 0, sizeof value);
    std::memcpy(&value, req.data, std::min<std::size_t>(req.len, sizeof value));
    return value;
}

// The struct the kernel copies back to the caller.
template <typename T>
void giveBack(Reply& rep, const T& value) {
    // There is no bound check here: T must be a plain struct no larger than kMaxData.
    std::memcpy(rep.data, &value, sizeof value);
    rep.len = sizeof value;
}

// These words begin log lines such as line_event_close, so a change here changes the call log.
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

// The operations of the protocol and their handlers. A request that names a descriptor the
// daemon does not hold fails with EBADF; an op not listed here with ENOSYS.
const Server::OpRow Server::kOpRows[] = {
    {kHello, false, &Server::doHello},       {kAttach, false, &Server::doAttach},
    {kIoctl, true, &Server::doIoctl},        {kRead, true, &Server::doRead},
    {kWrite, true, &Server::doWrite},        {kClose, true, &Server::doClose},
    {kSleep, false, &Server::doSleep},       {kPollEnter, false, &Server::doPollEnter},
    {kPollExit, false, &Server::doPollExit},
};

// Which request on which kind of descriptor the board answers, and how. A request on a kind of
// descriptor not listed for it fails with EINVAL, as the kernel's GPIO drivers answer.
const Server::IoctlRow Server::kIoctlRows[] = {
    {kChipFd, GPIO_GET_CHIPINFO_IOCTL, &Server::doChipInfo},
    {kChipFd, GPIO_GET_LINEINFO_IOCTL, &Server::doLineInfo},
    {kChipFd, GPIO_GET_LINEHANDLE_IOCTL, &Server::doLineHandle},
    {kChipFd, GPIO_GET_LINEEVENT_IOCTL, &Server::doLineEvent},
    {kLineHandleFd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &Server::doGetValues},
    {kLineEventFd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &Server::doGetValues},
    {kLineHandleFd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &Server::doSetValues},
    {kLineHandleFd, GPIOHANDLE_SET_CONFIG_IOCTL, &Server::doSetConfig},
};

// The socket listens and the wake pipe exists before the thread starts, so a daemon may connect as
// soon as the constructor returns and serve finds both descriptors ready. The lock, chip, bus,
// failures and record are held by reference and must outlive the server.
Server::Server(const std::string& socketPath, BoardLock& lock, Chip& chip, Bus& bus, Failures& failures, Record& record,
               const Hooks& hooks)
    : lock_(lock), chip_(chip), bus_(bus), failures_(failures), record_(record), hooks_(hooks) {
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        listen(listenFd_, 8) < 0)
        throw std::runtime_error("board: cannot listen on " + socketPath);
    if (pipe2(wakeFd_, O_CLOEXEC) < 0)
        throw std::runtime_error("board: pipe failed");
    thread_ = std::thread([this] { serve(); });
}

Server::~Server() {
    shutDown();
}

// Ends the serving thread first and closes the descriptors afterwards, because serve polls and
// uses them until it returns. A second call, such as the destructor's after an explicit one, finds
// no joinable thread and does nothing. The lock is let go before the join, since serve needs it to
// see quit_.
void Server::shutDown() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(lock_.m);
        quit_ = true;
    }
    char b = 0;
    // A failed write needs no handling: the loop looks at quit_ again after kServeTickMs at the
    // latest.
    if (write(wakeFd_[1], &b, 1) < 0) {
    }
    thread_.join();
    // handle only marks a client as gone and leaves its socket open, so the sockets of gone
    // clients are closed here too.
    for (auto& c : clients_)
        if (c.fd >= 0)
            close(c.fd);
    for (auto& d : descriptors_) {
        if (d.second.boardEnd >= 0)
            close(d.second.boardEnd);
        if (d.second.peekFd >= 0)
            close(d.second.peekFd);
    }
    descriptors_.clear();
    close(listenFd_);
    close(wakeFd_[0]);
    close(wakeFd_[1]);
}

// ---------------------------------------------------------------- the daemons' descriptors

int Server::queuedLocked(const Descriptor& d) const {
    // peekFd is a duplicate of the daemon's end, so FIONREAD on it counts the bytes the daemon has
    // not received yet. Where a record takes 16 bytes, 48 bytes mean 3 queued events. Without a
    // peekFd, or when the ioctl fails, the queue counts as empty.
    int bytes = 0;
    if (d.peekFd < 0 || ioctl(d.peekFd, FIONREAD, &bytes) < 0)
        return 0;
    return bytes / static_cast<int>(sizeof(gpioevent_data));
}

// Each event goes into its descriptor's queue unless that is full: then, as the kernel's v1
// queue does, the newest event is dropped. Sending never blocks, since the lock is held.
void Server::deliverLocked(const std::vector<LineEvent>& events) {
    for (const LineEvent& e : events) {
        // A chip request carries the id of its descriptor, so the event leads straight to its
        // socket. Events for a descriptor that is closed or hung up are passed over and not
        // counted in dropped_.
        auto it = descriptors_.find(e.request);
        if (it == descriptors_.end() || it->second.boardEnd < 0)
            continue;
        if (queuedLocked(it->second) >= static_cast<int>(kEventQueueDepth) ||
            send(it->second.boardEnd, &e.data, sizeof e.data, MSG_DONTWAIT | MSG_NOSIGNAL) !=
                static_cast<ssize_t>(sizeof e.data))
            ++dropped_;
    }
}

// Closing the board's end gives the daemon a hang-up on its descriptor. The entry stays under its
// id until the daemon closes it, and -1 keeps deliverLocked from sending to it and
// closeDescriptorLocked from closing the same number twice.
void Server::hangUpLocked(int request) {
    auto it = descriptors_.find(request);
    if (it != descriptors_.end() && it->second.boardEnd >= 0) {
        close(it->second.boardEnd);
        it->second.boardEnd = -1;
    }
}

void Server::hangUpAllLocked() {
    for (auto& d : descriptors_)
        if (d.second.boardEnd >= 0) {
            close(d.second.boardEnd);
            d.second.boardEnd = -1;
        }
}

// Returns the first client that named this run, gone or not, and null before its hello. The
// pointer leads into clients_, which accept may move when it grows, so use it only while the lock
// is held.
const Server::Client* Server::clientOfRun(int run) const {
    for (const auto& c : clients_)
        if (c.run == run)
            return &c;
    return nullptr;
}

// The pid the daemon sent in its hello, valid in its own namespace; hostPidLocked gives the one
// the kernel reported to the board for the same process.
int Server::pidLocked(int run) const {
    const Client* c = clientOfRun(run);
    return c ? c->pid : -1;
}

pid_t Server::hostPidLocked(int run) const {
    const Client* c = clientOfRun(run);
    return c ? c->hostPid : -1;
}

// Looks at every client of the run, since several processes may share one. A run from which no
// client has connected also counts as released.
bool Server::releasedLocked(int run) const {
    for (const auto& c : clients_)
        if (c.run == run && !c.gone)
            return false;
    return true;
}

// A daemon is idle when it is inside a wait and none of its event descriptors still holds an
// unread event; with one queued, the wait is about to return. Descriptors that are hung up are
// left out of the check.
bool Server::idleLocked(int run) const {
    const Client* c = clientOfRun(run);
    if (!c || !c->inWait)
        return false;
    // Descriptors name their owner by its position in clients_.
    const int self = static_cast<int>(c - clients_.data());
    for (const auto& d : descriptors_)
        if (d.second.client == self && d.second.kind == kLineEventFd && d.second.boardEnd >= 0 &&
            queuedLocked(d.second) > 0)
            return false;
    return true;
}

// ---------------------------------------------------------------- serving the preload

bool Server::answerFailing(Call& call, std::string text, const char* op, int line) {
    record_.call(call.client.run, std::move(text));
    int err = 0;
    if (!failures_.take(op, line, err))
        return false;
    call.held = err == kHold;
    call.rep.result = -1;
    call.rep.err = err;
    return true;
}

// Turns the kernel's convention into the reply's: -EINVAL becomes result -1 with err EINVAL, while
// 5 stays 5 with err 0.
void Server::answer(Call& call, int result) {
    call.rep.result = result < 0 ? -1 : result;
    call.rep.err = result < 0 ? -result : 0;
}

// Gives up the chip's request and the board's sockets, then erases the entry. A Call whose desc
// points to this entry must not use it afterwards. An unknown id is ignored.
void Server::closeDescriptorLocked(int id) {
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

// The ids are collected first because closeDescriptorLocked erases from the map this loop walks
// through.
void Server::releaseClient(int client) {
    std::vector<int> ids;
    for (const auto& d : descriptors_)
        if (d.second.client == client)
            ids.push_back(d.first);
    for (int id : ids)
        closeDescriptorLocked(id);
}

// One thread accepts clients and answers requests one after another. The poll list is rebuilt on
// each pass: the wake pipe at 0, the listening socket at 1, then the clients not yet gone. The
// wait itself runs without the lock, so other threads can use the board meanwhile.
void Server::serve() {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<int> who;
        {
            std::lock_guard<std::mutex> lock(lock_.m);
            if (quit_)
                return;
            fds.push_back({wakeFd_[0], POLLIN, 0});
            fds.push_back({listenFd_, POLLIN, 0});
            for (std::size_t i = 0; i < clients_.size(); ++i)
                if (!clients_[i].gone) {
                    fds.push_back({clients_[i].fd, POLLIN, 0});
                    // Keeps who in step with fds: the client of fds[i + 2] is clients_[who[i]],
                    // even when gone clients were skipped.
                    who.push_back(static_cast<int>(i));
                }
        }
        if (poll(fds.data(), fds.size(), kServeTickMs) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            char b;
            if (read(wakeFd_[0], &b, 1) < 0) {
            }
            // Back to the top, where quit_ is checked under the lock.
            continue;
        }
        if (fds[1].revents & POLLIN)
            accept();
        // A client accepted just above is not in fds yet; its turn comes with the next pass.
        // accept and handle share this thread, so clients_ does not grow by accept while a handler
        // holds a Client reference, even when doTransfer lets go of the lock.
        for (std::size_t i = 0; i < who.size(); ++i)
            if (fds[i + 2].revents)
                handle(clients_[static_cast<std::size_t>(who[i])]);
    }
}

void Server::accept() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials when the daemon connects, so the process is known
    // before its hello tells the run.
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    std::lock_guard<std::mutex> lock(lock_.m);
    Client c;
    c.fd = fd;
    c.hostPid = cred.pid;
    clients_.push_back(c);
}

namespace {

// The descriptor a request names, for the ops whose row says they name one.
std::int64_t descriptorOf(const Request& req) {
    // The argument structs share a union, so the op decides which member may be read. An op whose
    // row says it names a descriptor needs a case here.
    switch (req.op) {
        case kIoctl:
            return req.ioctl.descriptor;
        case kRead:
            return req.read.descriptor;
        case kWrite:
            return req.write.descriptor;
        case kClose:
            return req.close.descriptor;
        default:
            return -1;
    }
}

}  // namespace

// Answers one message: receives it, finds its row and descriptor, runs the handler under the lock,
// then runs the hooks and replies with the lock released. The reply starts zeroed, so a handler
// that sets nothing reports success with result 0.
void Server::handle(Client& c) {
    Request req;
    // Only the part before data is cleared, which spares the large buffer; bytes of data beyond
    // what arrived are undefined.
    std::memset(&req, 0, offsetof(Request, data));
    ssize_t got = recv(c.fd, &req, sizeof req, 0);
    Lock lock(lock_.m);
    const int self = static_cast<int>(&c - clients_.data());
    // An end of the connection or an error counts as the daemon's end. Marking it gone and
    // releasing its descriptors happen under one lock, so whoever sees releasedLocked turn true
    // finds its lines given back.
    if (got <= 0) {
        c.gone = true;
        c.inWait = false;
        releaseClient(self);
        lock_.changed.notify_all();
        return;
    }
    if (req.len > kMaxData)
        req.len = kMaxData;
    Reply rep;
    std::memset(&rep, 0, offsetof(Reply, data));
    rep.op = req.op;
    Call call{c, self, req, rep, -1, nullptr, -1, {}};
    // Remembers where this request's log lines begin, so that onCall gets the new ones only.
    const std::size_t logged = record_.callCount();
    const OpRow* row = nullptr;
    for (const OpRow& r : kOpRows)
        if (r.op == req.op)
            row = &r;
    if (!row) {
        answer(call, -ENOSYS);
    } else if (row->namesDescriptor) {
        auto d = descriptors_.find(static_cast<int>(descriptorOf(req)));
        // Ids are shared by all clients, so a daemon that names another one's descriptor gets
        // EBADF, like one that names none.
        if (d == descriptors_.end() || d->second.client != self) {
            answer(call, -EBADF);
            // Clearing row keeps the handler from running; the error reply is still sent below.
            row = nullptr;
        } else {
            call.descriptor = d->first;
            call.desc = &d->second;
        }
    }
    if (row)
        (this->*(row->handler))(call, lock);
    // What is needed after the unlock is copied out first.
    const int fd = c.fd;
    const int passFd = call.passFd;
    const bool held = call.held;
    auto after = std::move(call.after);
    const auto onCall = hooks_.onCall;
    const std::vector<std::string> answered = onCall ? record_.callsFrom(logged) : std::vector<std::string>{};
    lock_.changed.notify_all();
    lock.unlock();
    // The hooks run without the lock, so they may call board functions that take it. They also run
    // before the reply, so their effects are in place when the daemon gets its answer.
    if (after)
        after();
    for (const std::string& text : answered)
        onCall(text);
    if (!held)
        sendReply(fd, rep, passFd);
    // The daemon has its own copy from the message; this one would otherwise stay open in the
    // board.
    if (passFd >= 0)
        close(passFd);
}

// Until this message the client belongs to no known run; its later calls are recorded under the
// number read from the text, where "3" gives run 3.
void Server::doHello(Call& call, Lock&) {
    call.client.pid = static_cast<int>(call.req.hello.pid);
    call.client.run = std::atoi(call.req.text);
}

void Server::doAttach(Call& call, Lock&) {
    const Kind kind = static_cast<Kind>(call.req.attach.kind);
    // Line descriptors are refused here because they come into being through grantLine, together
    // with their socket pair and the chip's request.
    if (kind != kChipFd && kind != kBusFd) {
        answer(call, -EINVAL);
        return;
    }
    const int id = nextDescriptor_++;
    Descriptor& d = descriptors_[id];
    d.client = call.self;
    d.kind = kind;
    call.rep.descriptor = id;
}

void Server::doIoctl(Call& call, Lock& lock) {
    const unsigned long request = static_cast<unsigned long>(call.req.ioctl.request);
    // A bus descriptor leaves before the table is searched: doBusControl takes whatever request
    // code comes and lets the bus decide.
    if (call.desc->kind == kBusFd) {
        doBusControl(call, lock);
        return;
    }
    for (const IoctlRow& row : kIoctlRows)
        if (row.kind == call.desc->kind && row.request == request) {
            (this->*row.handler)(call, lock);
            return;
        }
    // A request without a row is still logged, with its code in hex, so an unexpected call shows
    // up in the record.
    record_.call(call.client.run, std::string(kindName(call.desc->kind)) + "_ioctl " + hex(request));
    answer(call, -EINVAL);
}

// The pattern of the chip's handlers: log the call and take an ordered failure, ask the chip, and
// copy the struct back on success only. info is not initialised here, so it must not be sent after
// an error.
void Server::doChipInfo(Call& call, Lock&) {
    if (answerFailing(call, "chip_info", "chip_info", -1))
        return;
    gpiochip_info info;
    answer(call, chip_.chipInfo(info));
    if (call.rep.result == 0)
        giveBack(call.rep, info);
}

void Server::doLineInfo(Call& call, Lock&) {
    // The struct goes both ways: the caller sets line_offset, and the chip fills in the rest of
    // the same struct.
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
Server::Descriptor* Server::grantLine(Call& call, Kind kind, const std::function<int(int id)>& grant) {
    int pair[2];
    // The pair is made before the chip is asked, so a shortage of descriptors cannot leave lines
    // granted to nobody.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        answer(call, -ENOMEM);
        return nullptr;
    }
    // The id is used up only on success: if 7 is refused, the next request is tried as 7 again.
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
    call.rep.descriptor = id;
    call.passFd = pair[0];
    return &d;
}

void Server::doLineHandle(Call& call, Lock&) {
    gpiohandle_request req = argument<gpiohandle_request>(call.req);
    // A failure ordered for one line is matched against the first line of a request; with no
    // lines, lineoffsets[0] has no meaning and -1 is used.
    const int line = req.lines > 0 ? static_cast<int>(req.lineoffsets[0]) : -1;
    // The request is recorded before the chip judges it, so refused requests are in the record
    // too.
    if (answerFailing(call, record_.request(call.client.run, received(req)), "line_handle", line))
        return;
    if (!grantLine(call, kLineHandleFd, [&](int id) { return chip_.requestHandle(req, id); }))
        return;
    // A descriptor number of the board's process means nothing in the daemon; the real descriptor
    // travels beside the reply as passFd.
    req.fd = -1;
    giveBack(call.rep, req);
}

void Server::doLineEvent(Call& call, Lock&) {
    gpioevent_request req = argument<gpioevent_request>(call.req);
    if (answerFailing(call, record_.request(call.client.run, received(req)), "line_event",
                      static_cast<int>(req.lineoffset)))
        return;
    Descriptor* d = grantLine(call, kLineEventFd, [&](int id) { return chip_.requestEvent(req, id); });
    if (!d)
        return;
    // The duplicate lets queuedLocked see the daemon's unread events, and it must be made here
    // because handle closes passFd after the reply. The lock is held, so no event is delivered
    // before peekFd is set.
    d->peekFd = fcntl(call.passFd, F_DUPFD_CLOEXEC, 0);
    req.fd = -1;
    giveBack(call.rep, req);
}

void Server::doGetValues(Call& call, Lock&) {
    const int id = call.descriptor;
    // The chip's request tells which lines the descriptor stands for. Without one the log shows
    // "?" and the failure lookup gets -1.
    const Chip::Request* r = chip_.request(id);
    const std::string lines = r ? renderOffsets(r->offsets) : "?";
    if (answerFailing(call, "get_values " + lines, "get_values", r ? static_cast<int>(r->offsets[0]) : -1))
        return;
    gpiohandle_data data;
    answer(call, chip_.getValues(id, data));
    if (call.rep.result == 0)
        giveBack(call.rep, data);
}

void Server::doSetValues(Call& call, Lock&) {
    const int id = call.descriptor;
    const Chip::Request* r = chip_.request(id);
    const gpiohandle_data data = argument<gpiohandle_data>(call.req);
    std::string text = "set_values " + (r ? renderOffsets(r->offsets) : std::string("?"));
    // One value per requested line, after a space and then with commas: 1 and 0 add " 1,0".
    for (std::size_t i = 0; r && i < r->offsets.size(); ++i)
        text += (i ? "," : " ") + std::to_string(data.values[i]);
    const int line = r ? static_cast<int>(r->offsets[0]) : -1;
    if (answerFailing(call, text, "set_values", line))
        return;
    answer(call, chip_.setValues(id, data));
    // The hook is put off to call.after, which handle runs once the lock is released. It works on
    // copies of the hook and the values, since r may no longer be valid by then. Each line is
    // reported with its offset and whether its value was non-zero.
    if (call.rep.result == 0 && hooks_.onSetValue && r) {
        auto hook = hooks_.onSetValue;
        std::vector<std::pair<unsigned, int>> set;
        for (std::size_t i = 0; i < r->offsets.size(); ++i)
            set.push_back({r->offsets[i], data.values[i] != 0});
        call.after = [hook, set] {
            for (const auto& s : set)
                hook(s.first, s.second);
        };
    }
}

// The configuration goes one way, so nothing is copied back and success is just the result.
void Server::doSetConfig(Call& call, Lock&) {
    const int id = call.descriptor;
    const Chip::Request* r = chip_.request(id);
    const gpiohandle_config config = argument<gpiohandle_config>(call.req);
    const std::string text =
        "set_config " + (r ? renderOffsets(r->offsets) : std::string("?")) + " flags=" + handleFlagsText(config.flags);
    if (answerFailing(call, text, "set_config", r ? static_cast<int>(r->offsets[0]) : -1))
        return;
    answer(call, chip_.setConfig(id, config));
}

void Server::doBusControl(Call& call, Lock&) {
    const unsigned long request = static_cast<unsigned long>(call.req.ioctl.request);
    const unsigned long arg = static_cast<unsigned long>(call.req.ioctl.argument);
    // I2C_SLAVE passes the address as the argument's value, not through a pointer, so there is no
    // struct to read. It has its own name in the log and for ordered failures, apart from other
    // bus requests.
    const bool slave = request == I2C_SLAVE;
    const std::string text = slave ? "i2c_slave " + hex(arg) : "bus_ioctl " + hex(request) + " " + hex(arg);
    if (answerFailing(call, text, slave ? "i2c_slave" : "bus_ioctl", -1))
        return;
    // The bus state belongs to the descriptor, so an address set through one does not change
    // another.
    answer(call, bus_.control(call.desc->bus, request, arg));
}

void Server::doRead(Call& call, Lock& lock) {
    switch (call.desc->kind) {
        case kLineEventFd:
            doEventRead(call, lock);
            return;
        case kBusFd:
            doTransfer(call, lock);
            return;
        default:
            // The chip's own events (line info watches) are not modelled; a handle has no read.
            record_.call(call.client.run,
                         std::string(kindName(call.desc->kind)) + "_read " + std::to_string(call.req.read.asked));
            answer(call, -EINVAL);
            return;
    }
}

void Server::doWrite(Call& call, Lock& lock) {
    // Lines are set by ioctl, so a write makes sense on the bus alone; on other kinds it is logged
    // and refused.
    if (call.desc->kind == kBusFd) {
        doTransfer(call, lock);
        return;
    }
    record_.call(call.client.run,
                 std::string(kindName(call.desc->kind)) + "_write " + std::to_string(call.req.write.given));
    answer(call, -EINVAL);
}

// The preload has already taken what the socket held (its records); a failure made on demand
// still consumes them, as a failed copy to the caller does in the kernel.
void Server::doEventRead(Call& call, Lock&) {
    const int id = call.descriptor;
    const Chip::Request* r = chip_.request(id);
    const int line = r ? static_cast<int>(r->offsets[0]) : -1;
    if (answerFailing(call, "event_read " + std::to_string(line), "event_read", line))
        return;
    // A missing chip is reported before a buffer that is too small, so ENODEV wins when both
    // apply. On success the reply carries the byte count and no data: 2 records of 16 bytes give
    // 32.
    if (!r || r->gone || !chip_.present())
        answer(call, -ENODEV);
    else if (call.req.read.asked < static_cast<std::int64_t>(sizeof(gpioevent_data)))
        answer(call, -EINVAL);
    else
        answer(call, static_cast<int>(call.req.read.records * static_cast<std::int64_t>(sizeof(gpioevent_data))));
}

// One bus transaction: a queued answer, the living MSP, or the default; only the MSP's address
// is acknowledged.
void Server::doTransfer(Call& call, Lock& lock) {
    const bool isRead = call.req.op == kRead;
    const std::size_t asked = static_cast<std::size_t>(isRead ? call.req.read.asked : call.req.write.given);
    // The transfer is cut to the largest size, while the log and t.asked keep the length the
    // daemon gave.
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
    } else if (isRead && hooks_.onRead) {
        auto handler = hooks_.onRead;
        // The handler runs without the lock so that it can use the board itself. The lock must be
        // held again before the record is written, and handle relies on it being held when this
        // method returns.
        lock.unlock();
        a = handler(moved);
        lock.lock();
    } else if (!isRead && hooks_.onWrite) {
        auto handler = hooks_.onWrite;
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
    // err is passed on for a failed transfer only, whatever the answer holds. A transfer stopped
    // by answerFailing never gets here, so it is in the call log but not among the transfers.
    call.rep.result = a.result;
    call.rep.err = a.result < 0 ? a.err : 0;
    record_.transfer(call.client.run, std::move(t));
}

void Server::doClose(Call& call, Lock&) {
    const int id = call.descriptor;
    std::string text;
    if (call.desc->kind == kLineHandleFd || call.desc->kind == kLineEventFd) {
        // The offsets are read before closeDescriptorLocked, which releases the request they come
        // from.
        const Chip::Request* r = chip_.request(id);
        text = std::string(kindName(call.desc->kind)) + "_close " + (r ? renderOffsets(r->offsets) : "?");
    } else {
        text = std::string(kindName(call.desc->kind)) + "_close";
    }
    record_.call(call.client.run, text);
    closeDescriptorLocked(id);
}

void Server::doSleep(Call& call, Lock&) {
    const long us = static_cast<long>(call.req.sleep.us);
    record_.call(call.client.run, "sleep " + std::to_string(us));
    record_.sleep(call.client.run, us);
    // Without real sleeps the daemon is told not to sleep, but the record keeps what it asked for:
    // a sleep of 50000 is recorded as 50000 and answered with 0.
    call.rep.sleepUs = timing.realSleeps ? us : 0;
    if (hooks_.onSleep) {
        auto hook = hooks_.onSleep;
        call.after = [hook, us] { hook(us); };
    }
}

void Server::doPollEnter(Call& call, Lock&) {
    const PollEnterArgs& wait = call.req.pollEnter;
    // Counted before the failure check, so a wait made to fail counts as well.
    record_.wait(call.client.run);
    // A timeout set for the board, 0 included, replaces the daemon's: with 10 set, a wait of 1000
    // ms really lasts 10. A negative setting leaves the daemon's own.
    call.rep.waitMs = timing.waitTimeoutMs >= 0 ? timing.waitTimeoutMs : wait.timeoutMs;
    // A poll made to fail does not begin a wait, so idleLocked must not see the daemon as waiting.
    if (!answerFailing(call, "poll " + std::to_string(wait.entries) + " " + std::to_string(wait.timeoutMs), "poll", -1))
        call.client.inWait = true;
}

void Server::doPollExit(Call& call, Lock&) {
    // From here until the next wait begins idleLocked is false for this client, so the daemon
    // counts as busy while it works on what woke it.
    call.client.inWait = false;
}

}  // namespace sim
