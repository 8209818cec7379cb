// The simulated board: GPIO chip, I2C peer and web directories for the unchanged vadok binary.
// A Board owns a scratch directory, listens for the preload library of every daemon it starts,
// answers each platform call from its scenario, and records what the daemon did.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

constexpr unsigned kBoardLines = 64;

// One bus transaction as the daemon made it.
struct Transfer {
    char dir;                          // 'R': MSP to board, 'W': board to MSP
    std::size_t asked;                 // bytes the daemon asked to move
    long result;                       // what the read or write call returned
    std::vector<unsigned char> bytes;  // bytes that moved
};

// Answer of the MSP to one read or write transaction.
struct BusAnswer {
    long result;                       // bytes moved, or -1
    int err;                           // errno when result is -1
    std::vector<unsigned char> bytes;  // for a read: what arrives
};

struct StartOptions {
    std::string name = {};                             // start under this command name (a link to the binary); empty: the binary itself
    std::vector<std::vector<std::string>> processes = {};  // stand-in processes in the daemon's PID namespace, each its argv
    // Bind mounts made inside the daemon's mount namespace only: source, and a path under
    // /var/www/html (created empty if absent), e.g. {"/dev/full", "ramdisk/status.csv"}.
    std::vector<std::pair<std::string, std::string>> binds = {};
    // Paths under /var/www/html made regular files on a file system with no space left,
    // inside the daemon's mount namespace only: their writes fail with ENOSPC.
    std::vector<std::string> fullFiles = {};
    // Standard output and error are pipes that the board drains, as under a service
    // manager's journal, instead of files.
    bool pipes = false;
};

struct Run {
    pid_t pid = -1;        // our child: the namespace launcher or the joining nsenter
    std::string out, err;  // files holding the daemon's standard output and error
    int status = -1;       // exit status once ended
    bool ended = false;
    bool closeOut = false; // with pipes: the reader of standard output goes away
    bool outClosed = false;
    bool draining = false; // with pipes: bytes may still be on their way to out and err
};

class Board {
public:
    // htmlDir stands in for /var/www/html; empty: a folder in the board's scratch directory.
    explicit Board(const std::string& htmlDir = "");
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Where things are. html() is what the daemon sees as /var/www/html.
    const std::string& dir() const { return dir_; }
    const std::string& html() const { return html_; }
    std::string ramdisk() const { return html_ + "/ramdisk"; }
    std::string calDir() const { return html_ + "/CalFiles"; }

    // ---- GPIO scenario ----
    // A LOW to HIGH change on a line requested for events queues one rising edge.
    void setLevel(unsigned line, int level);
    // One rising edge (a short LOW first when the line is HIGH); the line then stays at levelAfter.
    void edge(unsigned line, int levelAfter = 1);
    // The event source of a line goes away: the daemon's descriptor reports a hang-up.
    void hangUp(unsigned line);
    int level(unsigned line);

    // ---- failures on demand ----
    // call: chip_open, get_line, request_output, request, get_value, set_value, event_read,
    // bus_open, bus_ioctl or poll; line -1 matches every line; times -1 for ever.
    void fail(const std::string& call, int line = -1, int err = EIO, int times = -1);

    // ---- the MSP on the bus ----
    // Answers for the next transactions, in order. With no queued read answer the peer does not
    // answer (-1, EREMOTEIO); with no queued write answer every byte is taken.
    void queueRead(std::vector<unsigned char> bytes);  // fewer bytes than asked: a short read
    void queueReadError(int err = EREMOTEIO);
    void queueWrite(long result, int err = EREMOTEIO);
    // A living MSP instead of queues (the demo): called on the board thread, lock not held.
    std::function<BusAnswer(std::size_t asked)> onRead;
    std::function<BusAnswer(const std::vector<unsigned char>& bytes)> onWrite;

    // ---- time ----
    // Called before each sleep of the daemon returns (board thread, lock not held).
    std::function<void(long us)> onSleep;
    // Called for each value the daemon sets on a line (board thread, lock not held).
    std::function<void(unsigned line, int value)> onSetValue;
    void realSleeps(bool on);          // sleeps really take their time (default: return at once)
    void waitTimeoutMs(int ms);        // replaces the daemon's wait timeout (-1: as asked)

    // ---- daemons ----
    // Starts the daemon in fresh mount and PID namespaces; returns the run's index.
    int start(const StartOptions& options = {});
    // Starts one more daemon inside the namespaces of an earlier run (a second instance).
    int startBeside(int run);
    // Sends the daemon's output to our own console as well (the demo).
    void echoConsole(bool on) { echo_ = on; }
    // With pipes: closes the board's end of the run's standard output, so that the
    // daemon's next write there meets a reader that has gone.
    void closeOutputReader(int run = 0);
    // Waits until the run's daemon blocks in a wait with no edge left queued.
    bool settle(int run = 0, int timeoutMs = 10000);
    // Waits until pred() holds; pred runs with the lock held and may use the *Locked accessors.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);
    // Makes the run's wait fail (the orderly end) and returns its exit status, -1 on timeout.
    int stop(int run = 0, int timeoutMs = 10000);
    // Waits for the run to end by itself; its exit status, -1 on timeout.
    int waitExit(int run = 0, int timeoutMs = 10000);
    bool running(int run = 0);
    std::string out(int run = 0);
    std::string err(int run = 0);
    int daemonPid(int run = 0);        // process id as the daemon sees it (from its own namespace)
    pid_t daemonHostPid(int run = 0);  // the same process as this machine sees it, -1 if unknown

    // ---- what the daemon did ----
    std::vector<std::string> calls(int run = 0);   // every platform call, rendered, in order
    std::vector<Transfer> transfers(int run = 0);
    std::vector<long> sleeps(int run = 0);
    int waits(int run = 0);            // waits entered so far

    // Lock-held forms for waitFor predicates.
    int waitsLocked(int run) const;
    std::string outLocked(int run) const;
    std::size_t transferCountLocked(int run) const;
    bool endedLocked(int run);

private:
    struct Rule {
        std::string call;
        int line;
        int err;
        int times;
    };
    struct Client {
        int fd = -1;
        int run = -1;
        pid_t hostPid = -1;
        int pid = -1;
        bool inWait = false;
        bool gone = false;
    };
    struct LineState {
        int level = 0;
        int owner = -1;          // client holding the request, -1 free
        bool events = false;
        int writeFd = -1;        // board end of the event pipe
        int peekFd = -1;         // our copy of the daemon's end, to see what is queued
    };
    struct Entry {
        int run;
        std::string text;
    };

    void serve();
    void handle(Client& c);
    void log(const Client& c, std::string text);
    bool failing(const std::string& call, int line, int& err);
    void releaseLines(int client);
    void queueEdgeLocked(unsigned line);
    int queuedLocked(unsigned line) const;
    Client* clientOfRun(int run);
    int launch(std::vector<std::string> argv, int index, bool pipes = false);
    void relay(int run, int outFd, int errFd);
    void reap();

    std::string dir_;
    std::string html_;
    std::string socketPath_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::thread thread_;
    bool quit_ = false;
    bool echo_ = false;

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Client> clients_;
    std::vector<Run> runs_;
    std::vector<std::thread> relays_;
    LineState lines_[kBoardLines];
    std::vector<Rule> rules_;
    std::vector<BusAnswer> readQueue_, writeQueue_;
    std::vector<Entry> log_;
    std::vector<std::pair<int, Transfer>> transfers_;
    std::vector<std::pair<int, long>> sleeps_;
    std::map<int, int> waits_;
    bool realSleeps_ = false;
    int waitTimeoutMs_ = -1;
};

}  // namespace sim
