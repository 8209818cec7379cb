// Starting the daemon under test: fresh mount and PID namespaces (and a user namespace when
// not root), whose first process builds the daemon's /dev, /sys/bus and /var/www/html, starts
// stand-in processes and runs the daemon with the preload library.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace sim {

struct StartOptions {
    std::string name = {};  // start under this command name (a link to the binary); empty: the binary itself
    std::vector<std::vector<std::string>> processes =
        {};  // stand-in processes in the daemon's PID namespace, each its argv
    // Bind mounts made inside the daemon's mount namespace only: source, and a path under
    // /var/www/html (created empty if absent), e.g. {"/dev/full", "ramdisk/status.csv"}.
    std::vector<std::pair<std::string, std::string>> binds = {};
    // Paths under /var/www/html made regular files on a file system with no space left,
    // inside the daemon's mount namespace only: their writes fail with ENOSPC.
    std::vector<std::string> fullFiles = {};
    // A folder the daemon sees as /run/vadok, the runtime folder its service is given; empty:
    // the daemon finds none, as when it is run by hand.
    std::string runDir = {};
    // Standard output and error are pipes that the board drains, as under a service
    // manager's journal, instead of files.
    bool pipes = false;
    // Signals the daemon finds ignored when it starts, as under nohup or as a shell's background job.
    std::vector<int> ignoredSignals = {};
    // Folder for the files of standard output and error (they are read from there); empty: the
    // board's scratch folder. Not with pipes.
    std::string outputDir = {};
    // Variables added to the daemon's environment, as a service manager sets NOTIFY_SOCKET.
    std::vector<std::pair<std::string, std::string>> env = {};
    // The program started; empty: the daemon of this build. The benchmarks start the
    // reference program, a daemon of another build or a wrapper script here.
    std::string program = {};
    // Libraries preloaded after the simulator's, colon-separated (the benchmarks' allocation
    // counter); empty: the simulator's alone.
    std::string preload = {};
};

// A daemon just started: the process to wait for and where its output goes.
struct Launched {
    pid_t pid = -1;        // our child: the namespace launcher or the joining nsenter
    int pidfd = -1;        // readable once pid has ended
    std::string out, err;  // files holding the daemon's standard output and error
    int outPipe = -1;      // with pipes: our read ends of its standard output and error
    int errPipe = -1;
};

class Launcher {
public:
    // dir: scratch folder; html: what the daemon sees as /var/www/html; socketPath: the board.
    Launcher(std::string dir, std::string html, std::string socketPath);

    // A daemon in fresh namespaces, as run number index. absentNodes: device nodes left out of its /dev.
    Launched start(const StartOptions& options, int index, const std::vector<std::string>& absentNodes,
                   bool echo) const;
    // One more daemon inside the namespaces of the process hostPid.
    Launched startBeside(pid_t hostPid, int index, bool echo) const;

private:
    Launched launch(const std::vector<std::string>& argv, int index, bool echo, const StartOptions& options = {}) const;

    std::string dir_, html_, socketPath_;
};

}  // namespace sim
