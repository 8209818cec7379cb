// Starts and stops the demo's web server; see web_server.h.
#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace demo {
namespace {

constexpr int kListenFd = 3;  // first descriptor a socket-activated server looks at
constexpr int kBacklog = 64;
constexpr int kStopMs = 5000;  // longest wait after SIGTERM before SIGKILL
constexpr int kStopPollMs = 20;
constexpr char kPidVar[] = "LISTEN_PID=";
constexpr std::size_t kPidDigits = 12;

// Variables of ours that replace any of the same name in the environment.
bool ours(const char* entry) {
    for (const char* name : {"LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES=", "VADOK_DEMO_WWW=", "VADOK_DEMO_CONTROL=",
                             "VADOK_DEMO_SOURCE="})
        if (std::strncmp(entry, name, std::strlen(name)) == 0)
            return true;
    return false;
}

// Writes n in decimal after prefix, in a child between fork and exec (no allocation).
void putNumber(char* at, long n) {
    char digits[kPidDigits];
    std::size_t k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && k < kPidDigits);
    while (k > 0)
        *at++ = digits[--k];
    *at = '\0';
}

void childFails(const char* what) {
    const char* err = std::strerror(errno);
    for (const char* s : {"demo: web server: ", what, ": ", err, "\n"})
        if (write(STDERR_FILENO, s, std::strlen(s)) < 0)
            break;
    _exit(127);
}

}  // namespace

WebServer::~WebServer() {
    stopWebServer(*this);
}

bool startWebServer(WebServer& web, const std::vector<std::string>& argv, const std::string& www,
                    const std::string& control, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    const int reuse = 1;  // the port of a server that just ended, with its connections in TIME_WAIT
    if (fd >= 0 && port != 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, kBacklog) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        std::fprintf(stderr, "demo: web server socket on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }

    // Everything the child needs is made here: after fork only async-signal-safe calls follow.
    std::vector<std::string> vars{"LISTEN_FDS=1", std::string(kPidVar) + std::string(kPidDigits, '0'),
                                  "VADOK_DEMO_WWW=" + www, "VADOK_DEMO_CONTROL=" + control,
                                  std::string("VADOK_DEMO_SOURCE=") + VADOK_DEMO_SOURCE};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (!ours(*e))
            envp.push_back(*e);
    for (auto& v : vars)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);
    char* pidValue = &vars[1][std::strlen(kPidVar)];
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "demo: web server: fork: %s\n", std::strerror(errno));
        close(fd);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);  // Ctrl-C goes to the demo, which ends the server itself
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0 || getppid() != parent)
            _exit(1);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0)
            childFails("/dev/null");
        if (fd == kListenFd ? fcntl(fd, F_SETFD, 0) < 0 : dup2(fd, kListenFd) < 0)
            childFails("listening socket");
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        signal(SIGPIPE, SIG_DFL);
        putNumber(pidValue, static_cast<long>(getpid()));
        execvpe(args[0], args.data(), envp.data());
        childFails(args[0]);
    }
    setpgid(pid, pid);  // also here, so the group exists before the first kill(-pid)
    close(fd);
    web.pid = pid;
    web.port = ntohs(addr.sin_port);
    return true;
}

bool webServerEnded(WebServer& web) {
    if (web.pid <= 0)
        return web.status >= 0;
    int st;
    if (waitpid(web.pid, &st, WNOHANG) != web.pid)
        return false;
    web.pid = -1;
    web.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

void stopWebServer(WebServer& web) {
    if (web.pid <= 0)
        return;
    kill(-web.pid, SIGTERM);
    for (int waited = 0; waited < kStopMs; waited += kStopPollMs) {
        if (webServerEnded(web))
            return;
        usleep(kStopPollMs * 1000);
    }
    kill(-web.pid, SIGKILL);
    int st;
    waitpid(web.pid, &st, 0);
    web.pid = -1;
    web.status = 128 + SIGKILL;
}

}  // namespace demo
