// Process 1 of the test virtual machine. It mounts the host's root (9p, read-only) and the
// results folder (9p, writable, at the same path as on the host), changes root into the
// host's tree with fresh /proc, /sys, /dev, configfs and tmpfs mounts, runs the command the
// runner left in the results folder, writes its exit status there and resets the machine.
//   results/.vm/argv    the command: working directory, then its argv, each ending in NUL
//   results/.vm/status  written here: the command's exit status, or 128 + signal
// Built static, so it needs nothing from the host's tree until that tree is mounted.
#include "files.h"
#include "reap.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kHostTag[] = "hostroot";
constexpr char kResultsTag[] = "results";
constexpr char kHost[] = "/host";
constexpr char kWebRoot[] = "/var/www/html";
constexpr char kNinePOptions[] = "trans=virtio,version=9p2000.L,msize=262144";

void say(const std::string& what) {
    std::fprintf(stderr, "vminit: %s\n", what.c_str());
}

[[noreturn]] void halt() {
    sync();
    reboot(RB_AUTOBOOT);
    for (;;)
        pause();
}

bool mountOr(const char* source, const char* target, const char* type, unsigned long flags, const char* data) {
    mkdir(target, 0755);
    if (mount(source, target, type, flags, data) == 0)
        return true;
    say(std::string("mount ") + (type ? type : "bind") + " on " + target + ": " + std::strerror(errno));
    return false;
}

// The results folder's path on the host, from the kernel's command line (vadok.results=PATH).
std::string resultsPath() {
    FILE* f = std::fopen("/proc/cmdline", "r");
    char buf[4096] = {};
    if (f) {
        if (!std::fgets(buf, sizeof buf, f))
            buf[0] = '\0';
        std::fclose(f);
    }
    std::string line = buf;
    const std::string key = "vadok.results=";
    std::size_t p = line.find(key);
    if (p == std::string::npos)
        return "";
    p += key.size();
    return line.substr(p, line.find_first_of(" \n", p) - p);
}

std::vector<std::string> readArgv(const std::string& path) {
    std::vector<std::string> out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return out;
    std::string cur;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    std::fclose(f);
    return out;
}

// The folder directly under top that holds path ("/tmp/ci" for "/tmp/ci/main/build"), or "".
std::string topFolderOf(const std::string& path, const std::string& top) {
    if (path.compare(0, top.size() + 1, top + "/") != 0)
        return "";
    const std::size_t end = path.find('/', top.size() + 1);
    return path.substr(0, end);
}

// Puts a writable tmpfs over top, keeping the host's folder that holds the tests and their
// results (a tree cloned under /tmp, say) visible at its own path through a bind mount.
bool writableKeeping(const char* top, const char* mode, const std::string& results) {
    const std::string keep = topFolderOf(results, top);
    const std::string staging = std::string("/dev/.vadok-host") + top;  // devtmpfs is writable
    if (!keep.empty()) {
        mkdir("/dev/.vadok-host", 0755);
        mkdir(staging.c_str(), 0755);
        if (!mountOr(top, staging.c_str(), nullptr, MS_BIND, nullptr))
            return false;
    }
    if (!mountOr("tmpfs", top, "tmpfs", 0, mode))
        return false;
    if (keep.empty())
        return true;
    mkdir(keep.c_str(), 0755);
    const std::string source = staging + keep.substr(std::strlen(top));
    return mountOr(source.c_str(), keep.c_str(), nullptr, MS_BIND, nullptr);
}

// Mounts inside the host's tree; every mount point is an existing folder of that tree.
bool prepareRoot(const std::string& results) {
    bool ok = mountOr("proc", "/proc", "proc", 0, nullptr) && mountOr("sysfs", "/sys", "sysfs", 0, nullptr) &&
              mountOr("devtmpfs", "/dev", "devtmpfs", 0, nullptr) &&
              mountOr("configfs", "/sys/kernel/config", "configfs", 0, nullptr) &&
              writableKeeping("/tmp", "mode=1777", results) && writableKeeping("/run", "mode=755", results);
    if (!ok)
        return false;
    std::string options = std::string(kNinePOptions) + ",cache=none";
    if (!mountOr(kResultsTag, results.c_str(), "9p", 0, options.c_str()))
        return false;
    // The daemon's web root: a tmpfs at /var/www/html, or over the nearest folder that
    // exists, since the host's tree cannot be written.
    if (!helpers::isDirectory(kWebRoot)) {
        const char* top = helpers::isDirectory("/var/www") ? "/var/www" : "/var";
        if (!mountOr("tmpfs", top, "tmpfs", 0, "mode=755"))
            return false;
        mkdir("/var/www", 0755);
        mkdir(kWebRoot, 0755);
    }
    return mountOr("tmpfs", kWebRoot, "tmpfs", 0, "mode=755");
}

int run(const std::vector<std::string>& cmd) {
    pid_t pid = fork();
    if (pid < 0)
        return 125;
    if (pid == 0) {
        if (chdir(cmd[0].c_str()) < 0)
            say("chdir " + cmd[0] + ": " + std::strerror(errno));
        std::vector<char*> args;
        for (std::size_t i = 1; i < cmd.size(); ++i)
            args.push_back(const_cast<char*>(cmd[i].c_str()));
        args.push_back(nullptr);
        char* env[] = {const_cast<char*>("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
                       const_cast<char*>("HOME=/root"), const_cast<char*>("LANG=C.UTF-8"), nullptr};
        execve(args[0], args.data(), env);
        say(std::string("exec ") + args[0] + ": " + std::strerror(errno));
        _exit(127);
    }
    return sim::reapUntil(pid);
}

}  // namespace

int main() {
    mountOr("proc", "/proc", "proc", 0, nullptr);
    std::string results = resultsPath();
    if (results.empty()) {
        say("no vadok.results= on the kernel command line");
        halt();
    }
    std::string options = std::string(kNinePOptions) + ",cache=loose";
    if (!mountOr(kHostTag, kHost, "9p", MS_RDONLY, options.c_str()))
        halt();
    umount("/proc");
    if (chroot(kHost) < 0 || chdir("/") < 0) {
        say(std::string("chroot: ") + std::strerror(errno));
        halt();
    }
    if (!prepareRoot(results))
        halt();
    std::vector<std::string> cmd = readArgv(results + "/.vm/argv");
    if (cmd.size() < 2) {
        say("no command in " + results + "/.vm/argv");
        halt();
    }
    int status = run(cmd);
    std::string statusPath = results + "/.vm/status";
    if (FILE* f = std::fopen(statusPath.c_str(), "w")) {
        std::fprintf(f, "%d\n", status);
        std::fclose(f);
    }
    umount(results.c_str());
    halt();
}
