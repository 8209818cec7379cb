// The simulated board: GPIO chip, I2C peer and web directories for the unchanged vadok binary.
// A Board owns a scratch directory, listens for the preload library of every daemon it starts,
// answers each call that reaches the chip's or the bus's device from its scenario, and records
// what the daemon did. The device model lives in Chip and Bus, the daemon's start in Launcher.
#pragma once

#include "bus.h"
#include "chip.h"
#include "launcher.h"
#include "ops.h"
#include "protocol.h"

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

constexpr unsigned kBoardLines = kChipLines;
// The err of a failure rule that holds the call instead of failing it (Board::fail).
constexpr int kHold = -1;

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
    // The socket a daemon's preload library connects to (VADOK_SIM_SOCKET).
    const std::string& socketPath() const { return socketPath_; }
    std::string ramdisk() const { return html_ + "/ramdisk"; }
    std::string calDir() const { return html_ + "/CalFiles"; }

    // ---- GPIO scenario ----
    // A LOW to HIGH change on a line requested for rising-edge events queues one event.
    void setLevel(unsigned line, int level);
    // One rising edge (a short LOW first when the line is HIGH); the line then stays at levelAfter.
    void edge(unsigned line, int levelAfter = 1);
    // The request of a line goes away: its descriptor reports a hang-up, its calls fail with ENODEV.
    void hangUp(unsigned line);
    // The whole chip goes away, as when its driver is unbound.
    void unplugChip();
    // Another program holds the line as an input under that consumer label, until the board
    // goes: the chip refuses the daemon's request of it with EBUSY.
    void holdLine(unsigned line, const std::string& consumer);
    int level(unsigned line);
    // Events not queued because the descriptor's queue was full.
    int droppedEvents();

    // ---- failures on demand ----
    // call: a name of kOperations (ops.h); an unknown name ends the test with a message.
    // line -1 matches every line; times -1 for ever. err kHold gives the call no answer at
    // all: the daemon stays in it, as in a bus transfer that never returns, until it ends.
    void fail(const std::string& call, int line = -1, int err = EIO, int times = -1);
    // Daemons started from now on find no such node in their /dev (kChipNode or kBusNode):
    // opening it fails with ENOENT.
    void withoutNode(const std::string& node);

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
    // Called with each call-log line as the call arrives, before it is answered (board
    // thread, lock held: it must not call the board).
    std::function<void(const std::string& text)> onCall;
    void realSleeps(bool on);    // sleeps really take their time (default: return at once)
    void waitTimeoutMs(int ms);  // replaces the daemon's wait timeout (-1: as asked)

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
    // Waits until the run's daemon blocks in a wait with no event left queued.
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
    std::vector<std::string> calls(int run = 0);  // every call the board answered, rendered, in order
    std::vector<Transfer> transfers(int run = 0);
    std::vector<ReceivedRequest> requests(int run = 0);  // line requests, as the chip received them
    // A line as any program on the board sees it (GPIO_GET_LINEINFO_IOCTL).
    gpioline_info lineInfo(unsigned line);
    std::vector<long> sleeps(int run = 0);
    int waits(int run = 0);  // waits entered so far

    // Lock-held forms for waitFor predicates.
    int waitsLocked(int run) const;
    std::string outLocked(int run) const;
    std::size_t transferCountLocked(int run) const;
    bool endedLocked(int run);

private:
    struct Rule {
        int op;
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
    // A descriptor of a daemon that reaches the board: the chip, the bus or a line request.
    struct Descriptor {
        int client = -1;
        Kind kind = kNoKind;
        BusClient bus;
        int boardEnd = -1;  // our end of a line descriptor's socket
        int peekFd = -1;    // our copy of the daemon's end, to see what is queued
    };
    struct Entry {
        int run;
        std::string text;
    };
    // One request from a daemon being answered.
    struct Call {
        Client& client;
        int self;  // the client's index
        const Request& req;
        Reply& rep;
        Descriptor* desc = nullptr;   // the descriptor the request names, if any
        int passFd = -1;              // a descriptor to hand over with the reply
        std::function<void()> after;  // a hook to run once the lock is released
        bool held = false;            // a rule holds the call: no reply
    };
    using Handler = void (Board::*)(Call&, std::unique_lock<std::mutex>&);
    struct IoctlRow {
        Kind kind;
        unsigned long request;
        Handler handler;
    };
    static const IoctlRow kIoctlRows[];

    void serve();
    void handle(Client& c);
    void log(const Client& c, std::string text);
    // Logs the call; true when a failure rule answers it instead.
    bool answerFailing(Call& call, std::string text, const char* op, int line);
    void answer(Call& call, int result);
    void closeDescriptorLocked(int id);
    void releaseClient(int client);
    void deliverLocked(const std::vector<LineEvent>& events);
    int queuedLocked(const Descriptor& d) const;
    Client* clientOfRun(int run);
    int addRun(const Run& run);
    void relay(int run, int outFd, int errFd);
    void reap();

    void doHello(Call& call, std::unique_lock<std::mutex>& lock);
    void doAttach(Call& call, std::unique_lock<std::mutex>& lock);
    void doIoctl(Call& call, std::unique_lock<std::mutex>& lock);
    void doRead(Call& call, std::unique_lock<std::mutex>& lock);
    void doWrite(Call& call, std::unique_lock<std::mutex>& lock);
    void doClose(Call& call, std::unique_lock<std::mutex>& lock);
    void doSleep(Call& call, std::unique_lock<std::mutex>& lock);
    void doPollEnter(Call& call, std::unique_lock<std::mutex>& lock);
    void doPollExit(Call& call, std::unique_lock<std::mutex>& lock);

    void doChipInfo(Call& call, std::unique_lock<std::mutex>& lock);
    void doLineInfo(Call& call, std::unique_lock<std::mutex>& lock);
    Descriptor* grantLine(Call& call, Kind kind, const std::function<int(int id)>& grant);
    void doLineHandle(Call& call, std::unique_lock<std::mutex>& lock);
    void doLineEvent(Call& call, std::unique_lock<std::mutex>& lock);
    void doGetValues(Call& call, std::unique_lock<std::mutex>& lock);
    void doSetValues(Call& call, std::unique_lock<std::mutex>& lock);
    void doSetConfig(Call& call, std::unique_lock<std::mutex>& lock);
    void doBusControl(Call& call, std::unique_lock<std::mutex>& lock);
    void doEventRead(Call& call, std::unique_lock<std::mutex>& lock);
    void doTransfer(Call& call, std::unique_lock<std::mutex>& lock);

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
    Chip chip_;
    Bus bus_;
    Launcher launcher_{"", "", ""};
    std::vector<Client> clients_;
    std::vector<Run> runs_;
    std::vector<std::thread> relays_;
    std::map<int, Descriptor> descriptors_;
    int nextDescriptor_ = 1;
    int dropped_ = 0;
    std::vector<std::string> absentNodes_;
    std::vector<Rule> rules_;
    std::vector<Entry> log_;
    std::vector<std::pair<int, Transfer>> transfers_;
    std::vector<std::pair<int, ReceivedRequest>> requests_;
    std::vector<std::pair<int, long>> sleeps_;
    std::map<int, int> waits_;
    bool realSleeps_ = false;
    int waitTimeoutMs_ = -1;
};

}  // namespace sim
