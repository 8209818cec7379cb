// The simulated board: GPIO chip, I2C peer and web directories for the unchanged vadok binary.
// A Board owns a scratch directory and is the one front that tests and the demo use. Behind
// it: the device models (Chip, Bus), the server that answers each daemon's preload (Server),
// the failure rules (Failures), the daemons it started (Runs, through Launcher) and the record
// of what they did (Record), all under one lock (BoardLock).
#pragma once

#include "board_lock.h"
#include "bus.h"
#include "chip.h"
#include "failures.h"
#include "launcher.h"
#include "ops.h"
#include "protocol.h"
#include "record.h"
#include "runs.h"
#include "server.h"

#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace sim {

constexpr unsigned kBoardLines = kChipLines;

// The hooks (onRead, onWrite, onSleep, onSetValue, onCall) are set before the daemon starts.
class Board : public Hooks {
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
    // answer (-1, EREMOTEIO); with no queued write answer every byte is taken. onRead and
    // onWrite make a living MSP instead.
    void queueRead(std::vector<unsigned char> bytes);  // fewer bytes than asked: a short read
    void queueReadError(int err = EREMOTEIO);
    void queueWrite(long result, int err = EREMOTEIO);

    // ---- time ----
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
    void closeOutputReader(int run = 0) { runs_.closeOutputReader(run); }
    // With pipes: stops reading the run's standard output (fd 1) or error (fd 2), like a
    // log reader that stalls, until it is called again with held false; what the pipe
    // holds stays there.
    void holdOutputReader(int fd, bool held, int run = 0) { runs_.holdOutputReader(run, fd, held); }
    // Waits until the run's daemon blocks in a wait with no event left queued.
    bool settle(int run = 0, int timeoutMs = 10000);
    // Waits until pred() holds; pred runs with the lock held and may use the *Locked accessors.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);
    // Sends the run's daemon SIGTERM, as a service manager stops it, once it has reached its
    // wait (or at the latest after timeoutMs); returns its exit status, -1 on timeout.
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
    int waitsLocked(int run) const { return record_.waits(run); }
    std::string outLocked(int run) const { return runs_.outLocked(run); }
    std::size_t transferCountLocked(int run) const { return record_.transferCount(run); }
    bool endedLocked(int run) const { return runs_.endedLocked(run); }

private:
    std::string dir_;
    std::string html_;
    std::string socketPath_;
    bool echo_ = false;
    std::vector<std::string> absentNodes_;

    BoardLock lock_;
    Chip chip_;
    Bus bus_;
    Failures failures_;
    Record record_;
    Server server_;
    Runs runs_;
};

}  // namespace sim
