// A FIFO or a device renamed into an exchange path while the daemon looks at it is never
// read or written: the object checked is the object used. Reached through a symbolic link
// it is never even opened; standing at the path itself it may be opened (without waiting)
// and closed untouched. A front end (or an attacker) swaps the path with
// renameat2(RENAME_EXCHANGE) as fast as it can through many heartbeats; inotify on the FIFO
// and the device tells whether anything opened, read or wrote them.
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
#include <cstdint>
#include <cstring>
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
    bool throughLink;  // swapped in as a symbolic link to it, else itself
};

const Race kRaces[] = {
    {"fifo_at_a_read_path", "sets.csv", false, true},
    {"device_at_a_read_path", "sets.csv", true, true},
    {"fifo_linked_at_a_write_path", "status.csv", false, true},
    {"device_linked_at_a_write_path", "status.csv", true, true},
    {"fifo_itself_at_a_read_path", "sets.csv", false, false},
    {"fifo_itself_at_a_write_path", "status.csv", false, false},
    {"device_itself_at_a_write_path", "status.csv", true, false},
};

// The union of the masks of the events waiting on watch.
std::uint32_t eventMasks(int watch) {
    std::uint32_t masks = 0;
    alignas(inotify_event) char buf[4096];
    ssize_t got;
    while ((got = ::read(watch, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < got;) {
            inotify_event e;
            std::memcpy(&e, buf + at, sizeof e);
            masks |= e.mask;
            at += static_cast<ssize_t>(sizeof e + e.len);
        }
    }
    return masks;
}

class SwapRace : public BoardTest, public ::testing::WithParamInterface<Race> {};

int exchange(const std::string& a, const std::string& b) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

TEST_P(SwapRace, the_object_swapped_in_is_left_untouched) {
    const Race& c = GetParam();
    const std::string object = ramdisk("swapped-in");
    if (c.device) {
        // The numbers of /dev/null: opening it does nothing, but it is a device.
        if (::mknod(object.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            GTEST_SKIP() << "SKIPPED: making a device node needs root";
    } else {
        ASSERT_EQ(::mkfifo(object.c_str(), 0666), 0);
    }
    // A FIFO held open at both ends, so that an open for writing would succeed as well, with
    // settings in it that a read would take.
    const std::string held = "9,9,9\n";
    const int holder = c.device ? -1 : ::open(object.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (holder >= 0) {
        ASSERT_EQ(::write(holder, held.data(), held.size()), static_cast<ssize_t>(held.size()));
    }
    const std::string partner = c.throughLink ? ramdisk("swapped-in-link") : object;
    if (c.throughLink)
        fs::create_symlink(object, partner);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, object.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY), 0);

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

    // Only the object itself at the path may have been opened, and then closed untouched.
    const std::uint32_t refused = c.throughLink ? IN_OPEN | IN_ACCESS | IN_MODIFY : IN_ACCESS | IN_MODIFY;
    const std::uint32_t seen = eventMasks(watch);
    EXPECT_EQ(seen & refused, 0u) << "the daemon " << ((seen & refused) == IN_OPEN ? "opened" : "read or wrote")
                                  << " the " << (c.device ? "device" : "FIFO");
    EXPECT_GT(swaps, kHeartbeats);
    // Every heartbeat was served.
    EXPECT_EQ(asked(board.transfers(), 'R'), std::vector<std::size_t>(kHeartbeats, 80));
    ::close(watch);
    if (holder >= 0) {
        char left[64];
        const ssize_t got = ::read(holder, left, sizeof left);
        EXPECT_EQ(std::string(left, got > 0 ? static_cast<std::size_t>(got) : 0), held)
            << "the FIFO was read or written";
        ::close(holder);
    }
}

INSTANTIATE_TEST_SUITE_P(ExchangeFiles, SwapRace, ::testing::ValuesIn(kRaces), table_case::name);

}  // namespace
}  // namespace e2e
