// The board's front: each scenario call takes the board's lock and goes to the part that
// does the job.
#include "board.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// A fresh scratch directory under TMPDIR.
std::string scratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters in
    // place, which is why the template is copied into a writable buffer that ends in a null byte.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vadok-board-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("board: mkdtemp failed");
    // mkdtemp makes the directory with mode 0700. Without this, a process running as another user
    // could not enter it to reach the socket or the html folder.
    chmod(buf.data(), 0755);
    return buf.data();
}

void removeTree(const std::string& path) {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "board: could not remove %s\n", path.c_str());
}

}  // namespace

// The initialisers run in the order the members are declared: dir_ comes before the two paths
// built from it, and the lock and models before the server and runs that are handed them.
// Reordering the members in board.h would pass on things not yet constructed.
Board::Board(const std::string& htmlDir)
    : dir_(scratchDir()),
      html_(htmlDir.empty() ? dir_ + "/html" : htmlDir),
      socketPath_(dir_ + "/board.sock"),
      server_(socketPath_, lock_, chip_, bus_, failures_, record_, *this),
      runs_(lock_, Launcher(dir_, html_, socketPath_)) {
    // html_ comes first because the other two folders lie inside it. The results are ignored, so
    // folders that already exist in a given htmlDir are used as they are.
    for (const std::string& d : {html_, ramdisk(), calDir()})
        mkdir(d.c_str(), 0777);
}

Board::~Board() {
    // The runs end while the server is still there to answer them, and the directory holding the
    // socket goes last. Any non-empty VADOK_SIM_KEEP leaves that directory in place for
    // inspection.
    runs_.endAll();
    server_.shutDown();
    const char* keep = std::getenv("VADOK_SIM_KEEP");
    if (!keep || !*keep)
        removeTree(dir_);
}

// ---------------------------------------------------------------- scenario

void Board::setLevel(unsigned line, int level) {
    std::lock_guard<std::mutex> lock(lock_.m);
    // The chip returns the events this change caused, and they are delivered under the same hold
    // of the lock. The notify afterwards makes waiting predicates look again.
    server_.deliverLocked(chip_.setLevel(line, level));
    lock_.changed.notify_all();
}

void Board::edge(unsigned line, int levelAfter) {
    std::lock_guard<std::mutex> lock(lock_.m);
    // A line already LOW makes this first step a no-op. From HIGH with levelAfter 1 the steps are
    // fall, rise, no change; with levelAfter 0 the last step is a second fall. The lock is held
    // throughout, so no other call sees the levels in between.
    server_.deliverLocked(chip_.setLevel(line, 0));
    server_.deliverLocked(chip_.setLevel(line, 1));
    server_.deliverLocked(chip_.setLevel(line, levelAfter));
    lock_.changed.notify_all();
}

void Board::hangUp(unsigned line) {
    std::lock_guard<std::mutex> lock(lock_.m);
    // The id is what links the two sides: the chip marks that request as gone, so its calls fail,
    // and the server is then told which request hung up.
    const int request = chip_.requestOf(line);
    chip_.hangUp(line);
    server_.hangUpLocked(request);
    lock_.changed.notify_all();
}

void Board::unplugChip() {
    std::lock_guard<std::mutex> lock(lock_.m);
    chip_.unplug();
    server_.hangUpAllLocked();
    lock_.changed.notify_all();
}

void Board::holdLine(unsigned line, const std::string& consumer) {
    std::lock_guard<std::mutex> lock(lock_.m);
    gpiohandle_request req;
    std::memset(&req, 0, sizeof req);
    req.lineoffsets[0] = line;
    req.lines = 1;
    req.flags = GPIOHANDLE_REQUEST_INPUT;
    // A label longer than the field is cut to fit and still ends in a null byte.
    std::snprintf(req.consumer_label, sizeof req.consumer_label, "%s", consumer.c_str());
    // An id no descriptor of a daemon has, so nothing a daemon closes releases it.
    if (chip_.requestHandle(req, server_.newIdLocked()) < 0)
        throw std::runtime_error("board: cannot hold line " + std::to_string(line));
}

int Board::level(unsigned line) {
    std::lock_guard<std::mutex> lock(lock_.m);
    return chip_.level(line);
}

int Board::droppedEvents() {
    std::lock_guard<std::mutex> lock(lock_.m);
    return server_.droppedLocked();
}

void Board::fail(const std::string& call, int line, int err, int times) {
    std::lock_guard<std::mutex> lock(lock_.m);
    failures_.add(call, line, err, times);
}

void Board::withoutNode(const std::string& node) {
    std::lock_guard<std::mutex> lock(lock_.m);
    absentNodes_.push_back(node);
}

void Board::queueRead(std::vector<unsigned char> bytes) {
    std::lock_guard<std::mutex> lock(lock_.m);
    bus_.queueRead(std::move(bytes));
}

void Board::queueReadError(int err) {
    std::lock_guard<std::mutex> lock(lock_.m);
    bus_.queueReadError(err);
}

void Board::queueWrite(long result, int err) {
    std::lock_guard<std::mutex> lock(lock_.m);
    bus_.queueWrite(result, err);
}

void Board::realSleeps(bool on) {
    std::lock_guard<std::mutex> lock(lock_.m);
    server_.timing.realSleeps = on;
}

void Board::waitTimeoutMs(int ms) {
    std::lock_guard<std::mutex> lock(lock_.m);
    server_.timing.waitTimeoutMs = ms;
}

// ---------------------------------------------------------------- daemons

int Board::start(const StartOptions& options) {
    std::vector<std::string> absent;
    {
        // The list is copied and the lock released before the launch, so a later withoutNode
        // cannot alter what this run is given.
        std::lock_guard<std::mutex> lock(lock_.m);
        absent = absentNodes_;
    }
    return runs_.start(options, absent, echo_);
}

int Board::startBeside(int run) {
    pid_t target;
    {
        std::unique_lock<std::mutex> lock(lock_.m);
        // The result of the wait is not used: the process id read under the same lock decides, and
        // a negative one means the run never connected.
        lock_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return server_.connectedLocked(run); });
        target = server_.hostPidLocked(run);
        if (target < 0)
            throw std::runtime_error("board: run " + std::to_string(run) + " never connected");
    }
    return runs_.startBeside(target, echo_);
}

bool Board::waitFor(const std::function<bool()>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_.m);
    // The predicate is tested once before waiting, after each wake-up and at the timeout, and its
    // last value is returned. It must not call a method that takes the lock, such as out(),
    // because the mutex is not recursive.
    return lock_.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

bool Board::settle(int run, int timeoutMs) {
    return waitFor([&] { return server_.idleLocked(run); }, timeoutMs);
}

// The daemon takes its stop signals in its wait; before its first wait a signal would end it
// by the default action, so the signal waits for that.
int Board::stop(int run, int timeoutMs) {
    pid_t target;
    {
        std::unique_lock<std::mutex> lock(lock_.m);
        // The wait also ends if the daemon exits early; its status is then returned and no signal
        // sent. On a timeout the signal goes out anyway. This wait and those in waitExit each get
        // the full timeoutMs, so a stop can take longer than that.
        lock_.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return runs_.endedLocked(run) || record_.waits(run) > 0; });
        if (runs_.endedLocked(run))
            return runs_.statusLocked(run);
        target = server_.hostPidLocked(run);
    }
    // kill treats 0 and negative numbers as process groups or as every process it may signal, so
    // an unknown process id must not get through.
    if (target > 0)
        kill(target, SIGTERM);
    return waitExit(run, timeoutMs);
}

// The kernel releases a process's lines before its parent can reap it; the server notices
// the hang-up of the daemon's connection a moment after the reap, so that is waited for too.
int Board::waitExit(int run, int timeoutMs) {
    // The lock is not held here, since waitFor takes it. A run that has not ended skips the second
    // wait, and a release that never shows up does not change the status returned.
    const int status = runs_.waitExit(run, timeoutMs);
    if (status != -1)
        waitFor([&] { return server_.releasedLocked(run); }, timeoutMs);
    return status;
}

bool Board::running(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    // An index that belongs to no run counts as not running.
    return runs_.existsLocked(run) && !runs_.endedLocked(run);
}

std::string Board::out(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    return runs_.outLocked(run);
}

std::string Board::err(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    return runs_.errLocked(run);
}

int Board::daemonPid(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    return server_.pidLocked(run);
}

pid_t Board::daemonHostPid(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    return server_.hostPidLocked(run);
}

// ---------------------------------------------------------------- observation

std::vector<std::string> Board::calls(int run) {
    // The result is built before the guard lets go, so the caller gets a snapshot that later calls
    // do not change.
    std::lock_guard<std::mutex> lock(lock_.m);
    return record_.calls(run);
}

std::vector<Transfer> Board::transfers(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    return record_.transfers(run);
}

std::vector<long> Board::sleeps(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    return record_.sleeps(run);
}

std::vector<ReceivedRequest> Board::requests(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    return record_.requests(run);
}

gpioline_info Board::lineInfo(unsigned line) {
    std::lock_guard<std::mutex> lock(lock_.m);
    gpioline_info info;
    std::memset(&info, 0, sizeof info);
    info.line_offset = line;
    // The return value is dropped: for a line beyond the chip, or after unplugChip, the caller
    // gets a zeroed struct with only line_offset filled in.
    chip_.lineInfo(info);
    return info;
}

int Board::waits(int run) {
    std::lock_guard<std::mutex> lock(lock_.m);
    return record_.waits(run);
}

}  // namespace sim
