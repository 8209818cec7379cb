// Daemon launcher: unshare (or nsenter) runs vadok-nsinit, which runs the daemon.
#include "launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#ifndef VADOK_BINARY
#error "VADOK_BINARY must name the daemon under test"
#endif

namespace sim {

Launcher::Launcher(std::string dir, std::string html, std::string socketPath)
    : dir_(std::move(dir)), html_(std::move(html)), socketPath_(std::move(socketPath)) {}

// Forks; the child sets up its standard streams, signals and environment and becomes argv, while
// the parent returns the pid, a pidfd and, with pipes, the read ends, which the caller then owns.
// A failed exec shows only as exit status 127 of the child, not as an exception here.
Launched Launcher::launch(const std::vector<std::string>& argv, int index, bool echo,
                          const StartOptions& options) const {
    const bool pipes = options.pipes;
    const std::string& outputDir = options.outputDir.empty() ? dir_ : options.outputDir;
    Launched r;
    r.out = outputDir + "/run" + std::to_string(index) + ".out";
    r.err = outputDir + "/run" + std::to_string(index) + ".err";
    std::string runTag = std::to_string(index);
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the started program; the copies dup2 makes
    // as 1 and 2 do not inherit the flag and stay open.
    if (pipes && (pipe2(outPipe, O_CLOEXEC) < 0 || pipe2(errPipe, O_CLOEXEC) < 0))
        throw std::runtime_error("board: pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("board: fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // Pipes win over echo. With echo alone the child keeps this process's own output streams.
        if (pipes) {
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
        } else if (!echo) {
            int o = open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
        }
        // Ignored dispositions survive exec, through unshare, nsinit and the emulator.
        for (int sig : options.ignoredSignals)
            signal(sig, SIG_IGN);
        for (const auto& [name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        // Set after options.env, so these values win over entries of the same name there.
        setenv("VADOK_SIM_SOCKET", socketPath_.c_str(), 1);
        setenv("VADOK_SIM_RUN", runTag.c_str(), 1);
        // Handed on under its own variable, not as LD_PRELOAD, so the loader does not apply it to
        // unshare or nsenter.
        const std::string preload =
            options.preload.empty() ? std::string(VADOK_SIM_PRELOAD) : VADOK_SIM_PRELOAD ":" + options.preload;
        setenv("VADOK_SIM_PRELOAD", preload.c_str(), 1);
        // The preload library is not the first in the link order of a sanitized daemon.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
        // The final 0 keeps a value that is already set, whether inherited or from options.env.
        setenv("LSAN_OPTIONS", "suppressions=" VADOK_SIM_LSAN_SUPPRESSIONS ":print_suppressions=0", 0);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror(args[0]);
        // _exit skips the exit handlers and stream buffers copied from the parent by fork.
        _exit(127);
    }
    r.pid = pid;
    r.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pipes) {
        // While the parent held a write end, a reader would never see end of file.
        close(outPipe[1]);
        close(errPipe[1]);
        for (const std::string& path : {r.out, r.err})
            std::ofstream emptied(path, std::ios::trunc);
        r.outPipe = outPipe[0];
        r.errPipe = errPipe[0];
    }
    return r;
}

Launched Launcher::start(const StartOptions& options, int index, const std::vector<std::string>& absentNodes,
                         bool echo) const {
    const std::string program = options.program.empty() ? VADOK_BINARY : options.program;
    std::string daemon = program;
    if (!options.name.empty()) {
        mkdir((dir_ + "/bin").c_str(), 0755);
        daemon = dir_ + "/bin/" + options.name;
        // symlink fails if the name exists, so a link left by an earlier start is removed first.
        unlink(daemon.c_str());
        if (symlink(program.c_str(), daemon.c_str()) < 0)
            throw std::runtime_error("board: cannot link " + daemon);
    }
    std::vector<std::string> argv{"unshare"};
    // Without root, the other namespaces can be created only inside a new user namespace.
    if (geteuid() != 0) {
        argv.push_back("--user");
        argv.push_back("--map-root-user");
    }
    // --pid takes effect for children only, hence --fork. The pid that launch returns is therefore
    // that of unshare, and --kill-child makes the forked child die with it.
    for (const char* a : {"--mount", "--pid", "--fork", "--mount-proc", "--kill-child"})
        argv.push_back(a);
    argv.push_back("--");
    argv.push_back(VADOK_SIM_NSINIT);
    argv.push_back(html_);
    for (const std::string& node : absentNodes) {
        argv.push_back("--absent");
        argv.push_back(node);
    }
    for (const auto& b : options.binds) {
        argv.push_back("--bind");
        argv.push_back(b.first);
        argv.push_back(b.second);
    }
    for (const auto& f : options.fullFiles) {
        argv.push_back("--full");
        argv.push_back(f);
    }
    if (!options.runDir.empty()) {
        argv.push_back("--run-dir");
        argv.push_back(options.runDir);
    }
    for (const auto& p : options.processes) {
        // The word count comes first, so words that look like options stay part of the process:
        // {"sleep", "9"} becomes --process 2 sleep 9.
        argv.push_back("--process");
        argv.push_back(std::to_string(p.size()));
        argv.insert(argv.end(), p.begin(), p.end());
    }
    argv.push_back("--");
    argv.push_back(daemon);
    return launch(argv, index, echo, options);
}

// Enters the pid and mount namespaces of hostPid, which must itself be running inside them; given
// the pid of unshare, it would join the outer pid namespace.
Launched Launcher::startBeside(pid_t hostPid, int index, bool echo) const {
    std::vector<std::string> argv{"nsenter", "--target", std::to_string(hostPid)};
    if (geteuid() != 0) {
        // The namespace maps us to root already; setgroups is denied in it.
        argv.push_back("--user");
        argv.push_back("--preserve-credentials");
    }
    for (const char* a : {"--pid", "--mount", "--", VADOK_SIM_NSINIT, "--join", "--", VADOK_BINARY})
        argv.push_back(a);
    return launch(argv, index, echo);
}

}  // namespace sim
