// The simulated board: answers the preload library's calls and launches daemons in namespaces.
#include "board.h"

#include "protocol.h"

#include <fcntl.h>
#include <stddef.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VADOK_BINARY
#error "VADOK_BINARY must name the daemon under test"
#endif

namespace sim {

namespace {

constexpr int kRisingEdge = 1;   // GPIOD_LINE_EVENT_RISING_EDGE
constexpr int kEventQueueDepth = 16;   // events one line-event descriptor holds

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void removeTree(const std::string& path)
{
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "board: could not remove %s\n", path.c_str());
}

std::string hex(long v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

void sendReply(int fd, Reply& rep, int passFd = -1)
{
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

}  // namespace

Board::Board(const std::string& htmlDir)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vadok-board-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("board: mkdtemp failed");
    dir_ = buf.data();
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/bin").c_str(), 0755);
    html_ = htmlDir.empty() ? dir_ + "/html" : htmlDir;
    for (const std::string& d : {html_, ramdisk(), calDir()})
        mkdir(d.c_str(), 0777);

    socketPath_ = dir_ + "/board.sock";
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

Board::~Board()
{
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
    for (auto& l : lines_) {
        if (l.writeFd >= 0)
            close(l.writeFd);
        if (l.peekFd >= 0)
            close(l.peekFd);
    }
    close(listenFd_);
    close(wakeFd_[0]);
    close(wakeFd_[1]);
    const char* keep = std::getenv("VADOK_SIM_KEEP");
    if (!keep || !*keep)
        removeTree(dir_);
}

// ---------------------------------------------------------------- scenario

void Board::queueEdgeLocked(unsigned line)
{
    LineState& l = lines_[line];
    if (!l.events || l.writeFd < 0)
        return;
    // The kernel keeps the first events of a full queue and drops the newer ones.
    if (queuedLocked(line) >= kEventQueueDepth)
        return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    EdgeRecord rec{now.tv_sec, now.tv_nsec, kRisingEdge, 0};
    if (write(l.writeFd, &rec, sizeof rec) != sizeof rec)
        std::fprintf(stderr, "board: edge on line %u lost\n", line);
}

void Board::setLevel(unsigned line, int level)
{
    std::lock_guard<std::mutex> lock(m_);
    LineState& l = lines_[line];
    if (l.level == 0 && level != 0)
        queueEdgeLocked(line);
    l.level = level != 0;
    cv_.notify_all();
}

void Board::edge(unsigned line, int levelAfter)
{
    std::lock_guard<std::mutex> lock(m_);
    queueEdgeLocked(line);
    lines_[line].level = levelAfter != 0;
    cv_.notify_all();
}

void Board::hangUp(unsigned line)
{
    std::lock_guard<std::mutex> lock(m_);
    LineState& l = lines_[line];
    if (l.writeFd >= 0) {
        close(l.writeFd);
        l.writeFd = -1;
    }
}

int Board::level(unsigned line)
{
    std::lock_guard<std::mutex> lock(m_);
    return lines_[line].level;
}

int Board::queuedLocked(unsigned line) const
{
    int bytes = 0;
    if (lines_[line].peekFd < 0 || ioctl(lines_[line].peekFd, FIONREAD, &bytes) < 0)
        return 0;
    return bytes / static_cast<int>(sizeof(EdgeRecord));
}

void Board::fail(const std::string& call, int line, int err, int times)
{
    std::lock_guard<std::mutex> lock(m_);
    rules_.push_back(Rule{call, line, err, times});
}

void Board::queueRead(std::vector<unsigned char> bytes)
{
    std::lock_guard<std::mutex> lock(m_);
    long n = static_cast<long>(bytes.size());
    readQueue_.push_back(BusAnswer{n, 0, std::move(bytes)});
}

void Board::queueReadError(int err)
{
    std::lock_guard<std::mutex> lock(m_);
    readQueue_.push_back(BusAnswer{-1, err, {}});
}

void Board::queueWrite(long result, int err)
{
    std::lock_guard<std::mutex> lock(m_);
    writeQueue_.push_back(BusAnswer{result, err, {}});
}

void Board::realSleeps(bool on)
{
    std::lock_guard<std::mutex> lock(m_);
    realSleeps_ = on;
}

void Board::waitTimeoutMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_);
    waitTimeoutMs_ = ms;
}

// ---------------------------------------------------------------- serving the preload

bool Board::failing(const std::string& call, int line, int& err)
{
    for (auto& r : rules_)
        if (r.call == call && (r.line < 0 || r.line == line) && r.times != 0) {
            if (r.times > 0)
                --r.times;
            err = r.err;
            return true;
        }
    return false;
}

void Board::log(const Client& c, std::string text)
{
    log_.push_back(Entry{c.run, std::move(text)});
}

void Board::releaseLines(int client)
{
    for (auto& l : lines_)
        if (l.owner == client) {
            l.owner = -1;
            l.events = false;
            if (l.writeFd >= 0)
                close(l.writeFd);
            if (l.peekFd >= 0)
                close(l.peekFd);
            l.writeFd = l.peekFd = -1;
        }
}

void Board::serve()
{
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
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents)
                handle(clients_[static_cast<std::size_t>(who[i - 2])]);
    }
}

void Board::handle(Client& c)
{
    Request req;
    std::memset(&req, 0, sizeof req);
    ssize_t got = recv(c.fd, &req, sizeof req, 0);
    std::unique_lock<std::mutex> lock(m_);
    int self = static_cast<int>(&c - clients_.data());
    if (got <= 0) {
        c.gone = true;
        c.inWait = false;
        releaseLines(self);
        cv_.notify_all();
        return;
    }
    Reply rep;
    std::memset(&rep, 0, offsetof(Reply, data));
    rep.op = req.op;
    int passFd = -1;
    int err = 0;
    const int line = req.line;
    const bool lineOk = line >= 0 && line < static_cast<int>(kBoardLines);
    const std::string l = std::to_string(line);
    auto failed = [&](const std::string& call, int ln) {
        if (failing(call, ln, err)) {
            rep.result = -1;
            rep.err = err;
            return true;
        }
        return false;
    };
    std::function<void()> after;   // a hook to run once the lock is released

    switch (req.op) {
    case kHello: {
        c.pid = static_cast<int>(req.a);
        c.run = std::atoi(req.text);
        break;
    }
    case kChipOpen:
        log(c, std::string("chip_open ") + req.text);
        failed("chip_open", -1);
        break;
    case kChipClose:
        log(c, "chip_close");
        releaseLines(self);
        break;
    case kGetLine:
        log(c, "get_line " + l);
        if (!failed("get_line", line) && !lineOk) {
            rep.result = -1;
            rep.err = EINVAL;
        }
        break;
    case kRequestOutput:
        log(c, "request_output " + l + " " + req.text + " " + std::to_string(req.a));
        if (!failed("request_output", line)) {
            if (!lineOk || (lines_[line].owner >= 0 && lines_[line].owner != self)) {
                rep.result = -1;
                rep.err = EBUSY;
            } else {
                lines_[line].owner = self;
                lines_[line].level = req.a != 0;
            }
        }
        break;
    case kRequestEvents:
        log(c, "request " + l + " " + req.text + " type=" + std::to_string(req.a) +
                   " flags=" + std::to_string(req.b) + " default=" + std::to_string(req.c));
        if (!failed("request", line)) {
            int p[2];
            if (!lineOk || (lines_[line].owner >= 0 && lines_[line].owner != self) ||
                pipe2(p, O_CLOEXEC) < 0) {
                rep.result = -1;
                rep.err = EBUSY;
            } else {
                LineState& s = lines_[line];
                s.owner = self;
                s.events = true;
                s.writeFd = p[1];
                s.peekFd = fcntl(p[0], F_DUPFD_CLOEXEC, 0);
                passFd = p[0];
            }
        }
        break;
    case kGetValue:
        log(c, "get_value " + l);
        if (!failed("get_value", line))
            rep.result = lineOk ? lines_[line].level : -1;
        break;
    case kSetValue:
        log(c, "set_value " + l + " " + std::to_string(req.a));
        if (!failed("set_value", line) && lineOk) {
            lines_[line].level = req.a != 0;
            if (onSetValue) {
                auto hook = onSetValue;
                int v = static_cast<int>(req.a);
                after = [hook, line, v] { hook(static_cast<unsigned>(line), v); };
            }
        }
        break;
    case kEventGetFd:
        log(c, "event_get_fd " + l);
        break;
    case kEventRead:
        log(c, "event_read " + l);
        failed("event_read", line);
        break;
    case kBusOpen:
        log(c, std::string("bus_open ") + req.text + " flags=" + std::to_string(req.a));
        failed("bus_open", -1);
        break;
    case kBusIoctl:
        log(c, "bus_ioctl " + hex(static_cast<long>(req.a)) + " " + hex(static_cast<long>(req.b)));
        failed("bus_ioctl", -1);
        break;
    case kBusClose:
        log(c, "bus_close");
        break;
    case kBusRead:
    case kBusWrite: {
        bool isRead = req.op == kBusRead;
        std::size_t asked = static_cast<std::size_t>(req.a);
        std::vector<unsigned char> given(req.data, req.data + req.len);
        log(c, std::string(isRead ? "bus_read " : "bus_write ") + std::to_string(asked));
        BusAnswer a{-1, EREMOTEIO, {}};
        auto& queue = isRead ? readQueue_ : writeQueue_;
        auto readHandler = onRead;
        auto writeHandler = onWrite;
        if (!queue.empty()) {
            a = queue.front();
            queue.erase(queue.begin());
            if (isRead && a.result >= 0)
                a.result = static_cast<long>(std::min(a.bytes.size(), asked));
        } else if (isRead && readHandler) {
            lock.unlock();
            a = readHandler(asked);
            lock.lock();
            if (a.result > static_cast<long>(asked))
                a.result = static_cast<long>(asked);
        } else if (!isRead && writeHandler) {
            lock.unlock();
            a = writeHandler(given);
            lock.lock();
        } else if (!isRead) {
            a = BusAnswer{static_cast<long>(asked), 0, {}};
        }
        if (!isRead && a.result > static_cast<long>(asked))
            a.result = static_cast<long>(asked);
        Transfer t{isRead ? 'R' : 'W', asked, a.result, {}};
        if (isRead) {
            if (a.result > 0) {
                t.bytes.assign(a.bytes.begin(), a.bytes.begin() + a.result);
                std::memcpy(rep.data, t.bytes.data(), t.bytes.size());
                rep.len = static_cast<std::uint32_t>(t.bytes.size());
            }
        } else if (a.result > 0) {
            t.bytes.assign(given.begin(), given.begin() + std::min<long>(a.result, static_cast<long>(given.size())));
        }
        rep.result = a.result;
        rep.err = a.result < 0 ? a.err : 0;
        transfers_.push_back({c.run, t});
        break;
    }
    case kSleep: {
        log(c, "sleep " + std::to_string(req.a));
        sleeps_.push_back({c.run, static_cast<long>(req.a)});
        rep.a = realSleeps_ ? req.a : 0;
        if (onSleep) {
            auto hook = onSleep;
            long us = static_cast<long>(req.a);
            after = [hook, us] { hook(us); };
        }
        break;
    }
    case kPollEnter:
        log(c, "poll " + std::to_string(req.a) + " " + std::to_string(req.b));
        ++waits_[c.run];
        rep.a = waitTimeoutMs_ >= 0 ? waitTimeoutMs_ : req.b;
        if (!failed("poll", -1))
            c.inWait = true;
        break;
    case kPollExit:
        c.inWait = false;
        break;
    default:
        rep.result = -1;
        rep.err = ENOSYS;
        break;
    }
    int fd = c.fd;
    cv_.notify_all();
    lock.unlock();
    if (after)
        after();
    sendReply(fd, rep, passFd);
    if (passFd >= 0)
        close(passFd);
}

// ---------------------------------------------------------------- daemons

int Board::launch(std::vector<std::string> argv, int index, bool pipes)
{
    Run r;
    r.out = dir_ + "/run" + std::to_string(index) + ".out";
    r.err = dir_ + "/run" + std::to_string(index) + ".err";
    std::string runTag = std::to_string(index);
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (pipes && (pipe2(outPipe, O_CLOEXEC) < 0 || pipe2(errPipe, O_CLOEXEC) < 0))
        throw std::runtime_error("board: pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("board: fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (pipes) {
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
        } else if (!echo_) {
            int o = open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
        }
        setenv("VADOK_SIM_SOCKET", socketPath_.c_str(), 1);
        setenv("VADOK_SIM_RUN", runTag.c_str(), 1);
        setenv("VADOK_SIM_PRELOAD", VADOK_SIM_PRELOAD, 1);
        // The preload library is not the first in the link order of a sanitized daemon.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
    }
    r.pid = pid;
    r.draining = pipes;
    std::lock_guard<std::mutex> lock(m_);
    runs_.push_back(r);
    const int run = static_cast<int>(runs_.size()) - 1;
    if (pipes) {
        close(outPipe[1]);
        close(errPipe[1]);
        std::ofstream(r.out, std::ios::trunc);
        std::ofstream(r.err, std::ios::trunc);
        relays_.emplace_back([this, run, o = outPipe[0], e = errPipe[0]] { relay(run, o, e); });
    }
    return run;
}

// Drains a run's pipes into its files as the bytes arrive, until every writer has gone.
void Board::relay(int run, int outFd, int errFd)
{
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

void Board::closeOutputReader(int run)
{
    std::unique_lock<std::mutex> lock(m_);
    const std::size_t i = static_cast<std::size_t>(run);
    runs_.at(i).closeOut = true;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_[i].outClosed || !runs_[i].draining; });
}

int Board::start(const StartOptions& options)
{
    std::string daemon = VADOK_BINARY;
    if (!options.name.empty()) {
        daemon = dir_ + "/bin/" + options.name;
        unlink(daemon.c_str());
        if (symlink(VADOK_BINARY, daemon.c_str()) < 0)
            throw std::runtime_error("board: cannot link " + daemon);
    }
    std::vector<std::string> argv{"unshare"};
    if (geteuid() != 0) {
        argv.push_back("--user");
        argv.push_back("--map-root-user");
    }
    for (const char* a : {"--mount", "--pid", "--fork", "--mount-proc", "--kill-child"})
        argv.push_back(a);
    argv.push_back("--");
    argv.push_back(VADOK_SIM_NSINIT);
    argv.push_back(html());
    for (const auto& b : options.binds) {
        argv.push_back("--bind");
        argv.push_back(b.first);
        argv.push_back(b.second);
    }
    for (const auto& f : options.fullFiles) {
        argv.push_back("--full");
        argv.push_back(f);
    }
    for (const auto& p : options.processes) {
        argv.push_back("--process");
        argv.push_back(std::to_string(p.size()));
        argv.insert(argv.end(), p.begin(), p.end());
    }
    argv.push_back("--");
    argv.push_back(daemon);
    int index;
    {
        std::lock_guard<std::mutex> lock(m_);
        index = static_cast<int>(runs_.size());
    }
    return launch(argv, index, options.pipes);
}

int Board::startBeside(int run)
{
    pid_t target;
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return clientOfRun(run) != nullptr; });
        Client* c = clientOfRun(run);
        if (!c)
            throw std::runtime_error("board: run " + std::to_string(run) + " never connected");
        target = c->hostPid;
    }
    std::vector<std::string> argv{"nsenter", "--target", std::to_string(target)};
    if (geteuid() != 0) {
        // The namespace maps us to root already; setgroups is denied in it.
        argv.push_back("--user");
        argv.push_back("--preserve-credentials");
    }
    for (const char* a : {"--pid", "--mount", "--", VADOK_SIM_NSINIT, "--join", "--", VADOK_BINARY})
        argv.push_back(a);
    int index;
    {
        std::lock_guard<std::mutex> lock(m_);
        index = static_cast<int>(runs_.size());
    }
    return launch(argv, index);
}

Board::Client* Board::clientOfRun(int run)
{
    for (auto& c : clients_)
        if (c.run == run)
            return &c;
    return nullptr;
}

void Board::reap()
{
    std::lock_guard<std::mutex> lock(m_);
    for (auto& r : runs_) {
        if (r.ended || r.pid <= 0)
            continue;
        int st;
        if (waitpid(r.pid, &st, WNOHANG) == r.pid) {
            r.ended = true;
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            cv_.notify_all();
        }
    }
}

bool Board::endedLocked(int run)
{
    if (run >= static_cast<int>(runs_.size()))
        return false;
    const Run& r = runs_[static_cast<std::size_t>(run)];
    return r.ended && !r.draining;
}

bool Board::waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

bool Board::settle(int run, int timeoutMs)
{
    return waitFor(
        [&] {
            Client* c = clientOfRun(run);
            if (!c || !c->inWait)
                return false;
            for (unsigned i = 0; i < kBoardLines; ++i)
                if (lines_[i].owner == static_cast<int>(c - clients_.data()) && queuedLocked(i) > 0)
                    return false;
            return true;
        },
        timeoutMs);
}

int Board::waitExit(int run, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return endedLocked(run); }))
        return -1;
    return runs_[static_cast<std::size_t>(run)].status;
}

int Board::stop(int run, int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        if (endedLocked(run))
            return runs_[static_cast<std::size_t>(run)].status;
        Client* c = clientOfRun(run);
        if (c && !c->gone) {
            rules_.insert(rules_.begin(), Rule{"poll", -1, EINTR, 1});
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

bool Board::running(int run)
{
    std::lock_guard<std::mutex> lock(m_);
    return run < static_cast<int>(runs_.size()) && !endedLocked(run);
}

std::string Board::out(int run)
{
    std::lock_guard<std::mutex> lock(m_);
    return readFile(runs_.at(static_cast<std::size_t>(run)).out);
}

std::string Board::outLocked(int run) const
{
    return readFile(runs_.at(static_cast<std::size_t>(run)).out);
}

std::string Board::err(int run)
{
    std::lock_guard<std::mutex> lock(m_);
    return readFile(runs_.at(static_cast<std::size_t>(run)).err);
}

int Board::daemonPid(int run)
{
    std::lock_guard<std::mutex> lock(m_);
    Client* c = clientOfRun(run);
    return c ? c->pid : -1;
}

pid_t Board::daemonHostPid(int run)
{
    std::lock_guard<std::mutex> lock(m_);
    Client* c = clientOfRun(run);
    return c ? c->hostPid : -1;
}

// ---------------------------------------------------------------- observation

std::vector<std::string> Board::calls(int run)
{
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (const auto& e : log_)
        if (e.run == run)
            out.push_back(e.text);
    return out;
}

std::vector<Transfer> Board::transfers(int run)
{
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Transfer> out;
    for (const auto& t : transfers_)
        if (t.first == run)
            out.push_back(t.second);
    return out;
}

std::vector<long> Board::sleeps(int run)
{
    std::lock_guard<std::mutex> lock(m_);
    std::vector<long> out;
    for (const auto& s : sleeps_)
        if (s.first == run)
            out.push_back(s.second);
    return out;
}

int Board::waits(int run)
{
    std::lock_guard<std::mutex> lock(m_);
    return waitsLocked(run);
}

int Board::waitsLocked(int run) const
{
    auto it = waits_.find(run);
    return it == waits_.end() ? 0 : it->second;
}

std::size_t Board::transferCountLocked(int run) const
{
    std::size_t n = 0;
    for (const auto& t : transfers_)
        n += t.first == run;
    return n;
}

}  // namespace sim
