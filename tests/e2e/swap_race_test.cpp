// A FIFO or a device renamed into an exchange path while the daemon looks at it is never
// opened: the object checked is the object opened. A front end (or an attacker) swaps the
// path with renameat2(RENAME_EXCHANGE) as fast as it can through many heartbeats; inotify on
// the FIFO and the device tells whether anything opened them.
#include "table_case.h"
#include "exchange_helpers.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace e2e {
namespace {

using table_case::operator<<;
namespace fs = std::filesystem;

constexpr int kHeartbeats = 300;

struct Race {
    const char* name;
    const char* path;  // in the ramdisk folder
    bool device;       // else a FIFO
    bool throughLink;  // the daemon reads through links; it never writes through one
};

const Race kRaces[] = {
    {"fifo_at_a_read_path", "sets.csv", false, true},
    {"device_at_a_read_path", "sets.csv", true, true},
    {"fifo_at_a_write_path", "status.csv", false, false},
    {"device_at_a_write_path", "status.csv", true, false},
};

class SwapRace : public BoardTest, public ::testing::WithParamInterface<Race> {};

int exchange(const std::string& a, const std::string& b) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

TEST_P(SwapRace, the_object_swapped_in_is_never_opened) {
    const Race& c = GetParam();
    const std::string object = ramdisk("swapped-in");
    if (c.device) {
        // The numbers of /dev/null: opening it does nothing, but it is a device.
        if (::mknod(object.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            GTEST_SKIP() << "SKIPPED: making a device node needs root";
    } else {
        ASSERT_EQ(::mkfifo(object.c_str(), 0666), 0);
    }
    // A FIFO with a reader, so that an open for writing would succeed as well.
    const int reader = c.device ? -1 : ::open(object.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string partner = c.throughLink ? ramdisk("swapped-in-link") : object;
    if (c.throughLink)
        fs::create_symlink(object, partner);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, object.c_str(), IN_OPEN), 0);

    const std::string path = ramdisk(c.path);
    spit(ramdisk("sets.csv"), "1,2,3\n");
    spit(ramdisk("status.csv"), "");
    startDaemon();
    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!done) {
            ASSERT_EQ(exchange(path, partner), 0);
            ++swaps;
        }
    });
    for (int i = 0; i < kHeartbeats; ++i) {
        board.queueRead(ramp(80, static_cast<unsigned>(i)));
        edgeAndSettle(kHeartbeatLine);
    }
    done = true;
    swapper.join();
    stopDaemon();

    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the daemon opened the " << (c.device ? "device" : "FIFO");
    EXPECT_GT(swaps, kHeartbeats);
    // Every heartbeat was served.
    EXPECT_EQ(asked(board.transfers(), 'R'), std::vector<std::size_t>(kHeartbeats, 80));
    ::close(watch);
    if (reader >= 0)
        ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(ExchangeFiles, SwapRace, ::testing::ValuesIn(kRaces), table_case::name);

}  // namespace
}  // namespace e2e
