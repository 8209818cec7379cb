// The daemon at the kernel's device interfaces: the system's GPIO library in the process, the
// line requests and the bus descriptor as the kernel gets them, a line another owner holds,
// and a chip that goes away.
#include "call_log.h"
#include "fixture.h"
#include "gpio_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace e2e {
namespace {

// Compares what the daemon holds with what the kernel and the chip report about it. The library
// and bus tests read the daemon's entries under /proc by its host pid, while the line tests
// compare the requests the chip received and its line info with a table of expected claims. The
// last two tests take something away, the pulse line or the whole chip, and check the exit code,
// the error text and where the call log ends. What a daemon holds can only be seen while it runs,
// so those checks come before stopDaemon.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The files of the machine's package that ships the shared GPIO library, by their real paths.
std::vector<std::string> packagedGpioLibraries() {
    std::vector<std::string> out;
    DIR* dir = ::opendir("/var/lib/dpkg/info");
    if (!dir)
        return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const std::string package = gpio_library::kPackage;
        // dpkg may add an architecture to the file name, as in name:arm64.list, so only the start
        // and the end are compared.
        if (name.compare(0, package.size(), package) != 0 || !endsWith(name, ".list"))
            continue;
        std::ifstream list("/var/lib/dpkg/info/" + name);
        // A .list file holds one path per line. The slash in front ties the match to the start of
        // a file name, and longer names that begin with the soname match too; links among them
        // resolve to the file they point to.
        for (std::string path; std::getline(list, path);)
            if (path.find(std::string("/") + gpio_library::kSoname) != std::string::npos)
                out.push_back(realPath(path));
    }
    ::closedir(dir);
    return out;
}

using Platform = BoardTest;

TEST_F(Platform, daemon_runs_the_systems_gpio_library) {
    startDaemon();
    const std::vector<std::string> packaged = packagedGpioLibraries();
    ASSERT_FALSE(packaged.empty()) << "no " << gpio_library::kSoname << " listed by the " << gpio_library::kPackage
                                   << " package";
    std::ifstream maps("/proc/" + std::to_string(board.daemonHostPid()) + "/maps");
    bool mapped = false;
    for (std::string line; std::getline(maps, line);) {
        // In a maps line the columns before the path hold no slash, so the first one starts the
        // path. It is resolved like the packaged paths, so that a linked directory does not make
        // the same file look different.
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos &&
            line.find(std::string("/") + gpio_library::kSoname, slash) != std::string::npos)
            mapped =
                mapped || std::find(packaged.begin(), packaged.end(), realPath(line.substr(slash))) != packaged.end();
    }
    EXPECT_TRUE(mapped) << "the packaged " << gpio_library::kSoname << " is not mapped into the daemon";
    stopDaemon();
}

// Every request as the chip received it, and each line as another program then sees it.
struct Claim {
    unsigned line;
    bool events;
    std::uint32_t flags;
    // Edge selection for an event request; 0 for a plain handle request, which has none.
    std::uint32_t eventFlags;
    // Starting levels of an output request, one per line; empty for the inputs.
    std::vector<int> defaults;
    const char* consumer;
    std::uint32_t seenFlags;  // line info flags after the request
};

// In the order the daemon makes its requests, since the test pairs them by index. The pulse line
// comes first, so a daemon that cannot get it stops before asking for any input.
const Claim kClaims[] = {
    {17, false, GPIOHANDLE_REQUEST_OUTPUT, 0, {0}, "set_gpio17", GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT},
    {4,
     true,
     GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN,
     GPIOEVENT_REQUEST_RISING_EDGE,
     {},
     "i2c_trigger",
     GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_BIAS_PULL_DOWN},
    {27,
     true,
     GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN,
     GPIOEVENT_REQUEST_RISING_EDGE,
     {},
     "i2c_trigger",
     GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_BIAS_PULL_DOWN},
    {22,
     true,
     GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN,
     GPIOEVENT_REQUEST_RISING_EDGE,
     {},
     "i2c_trigger",
     GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_BIAS_PULL_DOWN},
};

TEST_F(Platform, lines_are_requested_as_wired_one_request_each) {
    startDaemon();
    const std::vector<sim::ReceivedRequest> requests = board.requests();
    // Fatal on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(requests.size(), std::size(kClaims));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Claim& c = kClaims[i];
        const sim::ReceivedRequest& r = requests[i];
        SCOPED_TRACE("line " + std::to_string(c.line));
        EXPECT_EQ(r.offsets, std::vector<unsigned>{c.line});
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.flags, c.flags) << sim::handleFlagsText(r.flags);
        EXPECT_EQ(r.eventFlags, c.eventFlags) << sim::eventFlagsText(r.eventFlags);
        EXPECT_EQ(r.defaults, c.defaults);
        EXPECT_EQ(r.consumer, c.consumer);
        // The chip's own view of the line, which must agree with the request and is read while the
        // daemon still holds it.
        const gpioline_info info = board.lineInfo(c.line);
        EXPECT_EQ(info.flags, c.seenFlags);
        EXPECT_STREQ(info.consumer, c.consumer);
    }
    EXPECT_EQ(board.level(kPulseLine), 0);
    stopDaemon();
    // The orderly end gives every line back.
    for (const Claim& c : kClaims) {
        EXPECT_EQ(board.lineInfo(c.line).flags & GPIOLINE_FLAG_KERNEL, 0u) << "line " << c.line;
        EXPECT_STREQ(board.lineInfo(c.line).consumer, "");
    }
}

TEST_F(Platform, bus_is_held_read_write_without_other_flags) {
    startDaemon();
    const std::string proc = "/proc/" + std::to_string(board.daemonHostPid());
    int busFlags = -1;
    DIR* dir = ::opendir((proc + "/fd").c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = ::readdir(dir)) {
        char target[PATH_MAX];
        // readlink adds no terminator, so one byte is kept free for it. It fails on the . and ..
        // entries, which are not links, and those are skipped.
        const ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (std::string(target) != sim::kBusNode)
            continue;
        // fdinfo prints the flags in octal. Read that way, 0100002 masked with O_ACCMODE leaves 2,
        // which is O_RDWR; read as decimal, the bits would be wrong.
        std::ifstream info(proc + "/fdinfo/" + e->d_name);
        for (std::string key; info >> key;)
            if (key == "flags:")
                info >> std::oct >> busFlags;
    }
    ::closedir(dir);
    ASSERT_GE(busFlags, 0) << "the daemon holds no descriptor of " << sim::kBusNode;
    EXPECT_EQ(busFlags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(busFlags & (O_NONBLOCK | O_APPEND | O_CLOEXEC), 0);
    stopDaemon();
}

TEST_F(Platform, pulse_line_held_by_another_owner_stops_a_second_daemon) {
    startDaemon();
    // Under another name in namespaces of its own, the guard does not see the first one.
    const int second = board.start({"msp-bridge", {}, {}});
    ASSERT_EQ(board.waitExit(second), 1) << board.err(second);
    EXPECT_EQ(board.err(second), "Failed to request line as output\n");
    const std::vector<std::string> calls = board.calls(second);
    const std::size_t request = indexOf(kStartUpCalls, kPulseRequest);
    ASSERT_GT(calls.size(), request);
    EXPECT_EQ(calls[request], kPulseRequest);
    // The refused request must be the last call: if it stood at index 3 of the start-up calls,
    // exactly 4 calls would be logged, with no clean-up call after it.
    EXPECT_EQ(calls.size(), request + 1);
    // The name is still there after the second daemon has exited, so its failed request did not
    // free the first one's line.
    EXPECT_EQ(std::string(board.lineInfo(kPulseLine).consumer), "set_gpio17");
    // The first one still serves its lines.
    edgeAndSettle(kHeartbeatLine);
    EXPECT_EQ(count(board.out(0), "GPIO4 rising edge detected"), 1u);
    stopDaemon();
}

TEST_F(Platform, chip_that_goes_away_stops_the_daemon_at_its_first_line) {
    startDaemon();
    board.unplugChip();
    EXPECT_EQ(board.waitExit(), 1);
    EXPECT_EQ(board.err(), "GPIO4 event descriptor reported an error or hang-up → stopping\n");
    const std::vector<std::string> calls = board.calls();
    // Keeps the iterator below from going back past the start of the log.
    ASSERT_GE(calls.size(), kShutDownCalls.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(kShutDownCalls.size()), calls.end()),
              kShutDownCalls);
    // The error is acted on before any event is read from the line.
    EXPECT_EQ(countOf(calls, eventRead(kHeartbeatLine)), 0u);
}

}  // namespace
}  // namespace e2e
