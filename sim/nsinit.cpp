// First process of a daemon's private namespaces: gives it a /dev of its own with the GPIO chip
// and the I2C bus, the chip's sysfs entry and its web directory, starts the stand-in processes
// the scenario asks for, runs the daemon with the preload library and returns its exit status.
//   vadok-nsinit HTML_DIR [--absent NODE]...
//                [--bind SOURCE PATH_UNDER_WEB_ROOT | --full PATH_UNDER_WEB_ROOT | --run-dir SOURCE]...
//                [--process N ARGV0 ... ARGVN-1]... -- DAEMON
//   vadok-nsinit --join -- DAEMON          (a further daemon inside existing namespaces)
// Started with VADOK_SIM_HOLD=1 it only sleeps: that is a stand-in process with any argv.
#include "emulated_exec.h"
#include "files.h"
#include "protocol.h"
#include "reap.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kWebRoot = "/var/www/html";
constexpr const char* kSysBus = "/sys/bus";
constexpr const char* kChipSysfsDir = "/sys/bus/gpio/devices/gpiochip0";
constexpr const char* kSysDevChar = "/sys/dev/char";
constexpr const char* kGpioSubsystem = "/sys/bus/gpio";

constexpr const char* kChipDevice = "/dev/null";
constexpr const char* kBusDevice = "/dev/null";

// The nodes of the daemon's /dev, each a bind of this machine's device. The chip and the bus
// are character devices that the preload library recognises by their path.
struct Node {
    const char* path;
    const char* device;
};

constexpr Node kNodes[] = {
    {"/dev/null", "/dev/null"},       {"/dev/zero", "/dev/zero"},     {"/dev/full", "/dev/full"},
    {"/dev/urandom", "/dev/urandom"}, {"/dev/random", "/dev/random"}, {sim::kChipNode, kChipDevice},
    {sim::kBusNode, kBusDevice},
};

struct Link {
    const char* path;
    const char* target;
};

constexpr Link kLinks[] = {
    {"/dev/fd", "/proc/self/fd"},
    {"/dev/stdin", "/proc/self/fd/0"},
    {"/dev/stdout", "/proc/self/fd/1"},
    {"/dev/stderr", "/proc/self/fd/2"},
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vadok-nsinit: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(125);
}

// Puts html over /var/www/html. Where that folder does not exist on this machine, a tmpfs
// over its nearest existing parent provides the mount point, inside these namespaces only.
void mountWebRoot(const char* html) {
    if (!helpers::isDirectory(kWebRoot)) {
        for (const char* top : {"/var/www", "/var"})
            if (helpers::isDirectory(top)) {
                if (mount("vadok-sim", top, "tmpfs", 0, "mode=755") < 0)
                    die(std::string("mount tmpfs on ") + top);
                break;
            }
        if (mkdir("/var/www", 0755) < 0 && errno != EEXIST)
            die("mkdir /var/www");
        if (mkdir(kWebRoot, 0755) < 0 && errno != EEXIST)
            die("mkdir /var/www/html");
    }
    if (mount(html, kWebRoot, nullptr, MS_BIND, nullptr) < 0)
        die(std::string("bind ") + html + " on " + kWebRoot);
}

void writeFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die("write " + path);
    close(fd);
}

void mkdirs(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST)
            die("mkdir " + part);
        if (slash == std::string::npos)
            return;
    }
}

bool absent(const std::vector<std::string>& absentNodes, const char* path) {
    for (const std::string& n : absentNodes)
        if (n == path)
            return true;
    return false;
}

// A tmpfs over /dev with only the nodes of kNodes, one over /sys/bus with the chip's entry,
// whose "dev" file holds the chip node's device numbers as the kernel writes them (libgpiod 1
// reads it), and one over /sys/dev/char with the entry of those numbers, whose "subsystem"
// leads to /sys/bus/gpio (libgpiod 2 resolves it).
void mountDevices(const std::vector<std::string>& absentNodes) {
    // The devices are held open by path while the new /dev covers the old one.
    int held[sizeof kNodes / sizeof kNodes[0]];
    for (std::size_t i = 0; i < sizeof kNodes / sizeof kNodes[0]; ++i) {
        held[i] = open(kNodes[i].device, O_PATH | O_CLOEXEC);
        if (held[i] < 0)
            die(std::string("open ") + kNodes[i].device);
    }
    struct stat chip;
    if (stat(kChipDevice, &chip) < 0)
        die("stat the chip's device");
    if (mount("vadok-sim", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755") < 0)
        die("mount tmpfs on /dev");
    for (std::size_t i = 0; i < sizeof kNodes / sizeof kNodes[0]; ++i) {
        if (!absent(absentNodes, kNodes[i].path)) {
            writeFile(kNodes[i].path, "");
            std::string source = "/proc/self/fd/" + std::to_string(held[i]);
            if (mount(source.c_str(), kNodes[i].path, nullptr, MS_BIND, nullptr) < 0)
                die(std::string("bind ") + kNodes[i].device + " on " + kNodes[i].path);
        }
        close(held[i]);
    }
    for (const Link& l : kLinks)
        if (symlink(l.target, l.path) < 0)
            die(std::string("symlink ") + l.path);
    if (mkdir("/dev/shm", 01777) < 0)
        die("mkdir /dev/shm");

    if (mount("vadok-sim", kSysBus, "tmpfs", MS_NOSUID | MS_NOEXEC | MS_NODEV, "mode=755") < 0)
        die(std::string("mount tmpfs on ") + kSysBus);
    mkdirs(kChipSysfsDir);
    const std::string numbers = std::to_string(major(chip.st_rdev)) + ":" + std::to_string(minor(chip.st_rdev));
    writeFile(std::string(kChipSysfsDir) + "/dev", numbers + "\n");

    if (mount("vadok-sim", kSysDevChar, "tmpfs", MS_NOSUID | MS_NOEXEC | MS_NODEV, "mode=755") < 0)
        die(std::string("mount tmpfs on ") + kSysDevChar);
    const std::string entry = std::string(kSysDevChar) + "/" + numbers;
    mkdirs(entry);
    writeFile(entry + "/dev", numbers + "\n");
    if (symlink(kGpioSubsystem, (entry + "/subsystem").c_str()) < 0)
        die("symlink " + entry + "/subsystem");
}

// Binds source over a path under the web root, creating an empty file there if needed.
void bindUnderWebRoot(const char* source, const char* relative) {
    std::string target = std::string(kWebRoot) + "/" + relative;
    struct stat st;
    if (stat(target.c_str(), &st) < 0) {
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            die("create " + target);
        close(fd);
    }
    if (mount(source, target.c_str(), nullptr, MS_BIND, nullptr) < 0)
        die(std::string("bind ") + source + " on " + target);
}

// Puts source at /run/vadok, the service's runtime folder, on a tmpfs over /run inside these
// namespaces only (so the board's scratch folder must not lie under /run).
void bindRunDir(const char* source) {
    if (mount("vadok-run", "/run", "tmpfs", 0, "mode=755") < 0)
        die("mount tmpfs on /run");
    if (mkdir("/run/vadok", 0755) < 0)
        die("mkdir /run/vadok");
    if (mount(source, "/run/vadok", nullptr, MS_BIND, nullptr) < 0)
        die(std::string("bind ") + source + " on /run/vadok");
}

// Puts a regular file from a file system with no space left over a path under the web
// root, so that writes to it fail with ENOSPC. The small tmpfs stays alive through the bind.
void bindFullFile(const char* relative) {
    char dir[] = "/tmp/vadok-full-XXXXXX";
    if (!mkdtemp(dir))
        die("mkdtemp");
    if (mount("vadok-full", dir, "tmpfs", 0, "size=4k,mode=755") < 0)
        die(std::string("mount tmpfs on ") + dir);
    std::string file = std::string(dir) + "/file";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        die("create " + file);
    close(fd);
    std::string filler = std::string(dir) + "/filler";
    fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[512] = {};
    while (fd >= 0 && write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    bindUnderWebRoot(file.c_str(), relative);
    umount2(dir, MNT_DETACH);
    rmdir(dir);
}

// Starts a stand-in process and returns once its argv is in place, so a /proc scan sees it.
void spawnProcess(const std::vector<std::string>& argv) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0)
        die("pipe");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        setenv("VADOK_SIM_HOLD", "1", 1);
        execv("/proc/self/exe", args.data());
        _exit(127);
    }
    close(ready[1]);
    char b;
    while (read(ready[0], &b, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
}

[[noreturn]] void execDaemon(const char* path) {
    const char* preload = std::getenv("VADOK_SIM_PRELOAD");
    if (!preload)
        die("VADOK_SIM_PRELOAD is not set");
    if (*sim::kDaemonEmulator) {
        sim::execEmulatedDaemon(path, preload);
        die(std::string("exec ") + sim::kDaemonEmulator + " " + path);
    }
    setenv("LD_PRELOAD", preload, 1);
    char* args[] = {const_cast<char*>(path), nullptr};
    execv(path, args);
    die(std::string("exec ") + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* hold = std::getenv("VADOK_SIM_HOLD"); hold && *hold) {
        for (;;)
            pause();
    }
    if (argc >= 4 && std::strcmp(argv[1], "--join") == 0 && std::strcmp(argv[2], "--") == 0)
        execDaemon(argv[3]);
    if (argc < 4) {
        std::fprintf(
            stderr,
            "usage: vadok-nsinit HTML_DIR [--absent NODE]... [--bind SOURCE PATH | --full PATH | --run-dir SOURCE]... "
            "[--process N ARGV...]... -- DAEMON\n");
        return 125;
    }
    int i = 2;
    std::vector<std::string> absentNodes;
    while (i + 1 < argc && std::strcmp(argv[i], "--absent") == 0) {
        absentNodes.push_back(argv[i + 1]);
        i += 2;
    }
    mountDevices(absentNodes);
    mountWebRoot(argv[1]);
    for (;;) {
        if (i + 2 < argc && std::strcmp(argv[i], "--bind") == 0) {
            bindUnderWebRoot(argv[i + 1], argv[i + 2]);
            i += 3;
        } else if (i + 1 < argc && std::strcmp(argv[i], "--full") == 0) {
            bindFullFile(argv[i + 1]);
            i += 2;
        } else if (i + 1 < argc && std::strcmp(argv[i], "--run-dir") == 0) {
            bindRunDir(argv[i + 1]);
            i += 2;
        } else {
            break;
        }
    }
    while (i < argc && std::strcmp(argv[i], "--process") == 0 && i + 1 < argc) {
        int n = std::atoi(argv[i + 1]);
        std::vector<std::string> procArgv(argv + i + 2, argv + std::min(argc, i + 2 + n));
        spawnProcess(procArgv);
        i += 2 + n;
    }
    if (i + 1 >= argc || std::strcmp(argv[i], "--") != 0) {
        std::fprintf(stderr, "vadok-nsinit: no daemon given\n");
        return 125;
    }
    pid_t daemon = fork();
    if (daemon < 0)
        die("fork");
    if (daemon == 0)
        execDaemon(argv[i + 1]);
    return sim::reapUntil(daemon);
}
