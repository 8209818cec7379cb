// The board's side of the preload's protocol: one thread that accepts each daemon's
// connection and answers its requests, a dispatch table from each request to the chip or the
// bus, the descriptors the daemons hold, and the delivery of line events to them.
#pragma once

#include "board_lock.h"
#include "bus.h"
#include "chip.h"
#include "failures.h"
#include "protocol.h"
#include "record.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// What a scenario can run on the board's thread, without the lock, as the daemon's calls
// arrive: a living MSP (onRead, onWrite) and watchers of sleeps, set values and calls.
struct Hooks {
    std::function<BusAnswer(std::size_t asked)> onRead;
    std::function<BusAnswer(const std::vector<unsigned char>& bytes)> onWrite;
    // Before each sleep of the daemon returns.
    std::function<void(long us)> onSleep;
    // For each value the daemon sets on a line.
    std::function<void(unsigned line, int value)> onSetValue;
    // With the call-log line of each call the board answers, before the daemon has the
    // answer, the lock not held: a scenario can act at any point of the run, start-up
    // included.
    std::function<void(const std::string& call)> onCall;
};

// How long the daemon's sleeps and waits really take.
struct Timing {
    bool realSleeps = false;  // false: each sleep returns at once
    int waitTimeoutMs = -1;   // replaces the daemon's wait timeout; -1: as asked
};

class Server {
public:
    Server(const std::string& socketPath, BoardLock& lock, Chip& chip, Bus& bus, Failures& failures, Record& record,
           const Hooks& hooks);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Ends the thread and closes every socket; the daemons' calls find the board gone.
    void shutDown();

    // ---- with the board's lock held ----
    Timing timing;
    // The daemon of the run has said hello.
    bool connectedLocked(int run) const { return clientOfRun(run) != nullptr; }
    // Every connection of the run's daemon has hung up and its descriptors are released.
    bool releasedLocked(int run) const;
    int pidLocked(int run) const;        // as the daemon sees it, -1 if unknown
    pid_t hostPidLocked(int run) const;  // as this machine sees it, -1 if unknown
    // The run's daemon is blocked in a wait with no event left queued for it.
    bool idleLocked(int run) const;
    // Queues each event on its descriptor; a full queue drops the newest, as the kernel's does.
    void deliverLocked(const std::vector<LineEvent>& events);
    // The descriptor of that line request, or of every one, reports a hang-up.
    void hangUpLocked(int request);
    void hangUpAllLocked();
    // An id for a request that no daemon's descriptor has.
    int newIdLocked() { return nextDescriptor_++; }
    int droppedLocked() const { return dropped_; }

private:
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
    // One request from a daemon being answered.
    struct Call {
        Client& client;
        int self;  // the client's index
        const Request& req;
        Reply& rep;
        int descriptor = -1;          // the id of the descriptor the request names, if any
        Descriptor* desc = nullptr;   // ... and the board's record of it
        int passFd = -1;              // a descriptor to hand over with the reply
        std::function<void()> after;  // a hook to run once the lock is released
        bool held = false;            // a rule holds the call: no reply
    };
    using Lock = std::unique_lock<std::mutex>;
    using Handler = void (Server::*)(Call&, Lock&);
    struct OpRow {
        Op op;
        bool namesDescriptor;  // the request names a descriptor of the daemon
        Handler handler;
    };
    struct IoctlRow {
        Kind kind;
        unsigned long request;
        Handler handler;
    };
    static const OpRow kOpRows[];
    static const IoctlRow kIoctlRows[];

    void serve();
    void accept();
    void handle(Client& c);
    const Client* clientOfRun(int run) const;
    int queuedLocked(const Descriptor& d) const;
    // Logs the call; true when a failure rule answers it instead.
    bool answerFailing(Call& call, std::string text, const char* op, int line);
    static void answer(Call& call, int result);
    void closeDescriptorLocked(int id);
    void releaseClient(int client);
    Descriptor* grantLine(Call& call, Kind kind, const std::function<int(int id)>& grant);

    void doHello(Call& call, Lock& lock);
    void doAttach(Call& call, Lock& lock);
    void doIoctl(Call& call, Lock& lock);
    void doRead(Call& call, Lock& lock);
    void doWrite(Call& call, Lock& lock);
    void doClose(Call& call, Lock& lock);
    void doSleep(Call& call, Lock& lock);
    void doPollEnter(Call& call, Lock& lock);
    void doPollExit(Call& call, Lock& lock);

    void doChipInfo(Call& call, Lock& lock);
    void doLineInfo(Call& call, Lock& lock);
    void doLineHandle(Call& call, Lock& lock);
    void doLineEvent(Call& call, Lock& lock);
    void doGetValues(Call& call, Lock& lock);
    void doSetValues(Call& call, Lock& lock);
    void doSetConfig(Call& call, Lock& lock);
    void doBusControl(Call& call, Lock& lock);
    void doEventRead(Call& call, Lock& lock);
    void doTransfer(Call& call, Lock& lock);

    BoardLock& lock_;
    Chip& chip_;
    Bus& bus_;
    Failures& failures_;
    Record& record_;
    const Hooks& hooks_;

    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::thread thread_;
    bool quit_ = false;
    std::vector<Client> clients_;
    std::map<int, Descriptor> descriptors_;
    int nextDescriptor_ = 1;
    int dropped_ = 0;
};

}  // namespace sim
