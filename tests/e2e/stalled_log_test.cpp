// A log that stops moving makes the daemon wait, never with line 17 HIGH: whatever can block
// (the log line, the unlink and its error line) comes before the line rises. A log that
// failed for a moment takes the next lines again.
#include "table_case.h"
#include "call_log.h"
#include "daemon_proc.h"
#include "exchange_helpers.h"

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace e2e {
namespace {

using table_case::operator<<;
namespace fs = std::filesystem;

constexpr int kShortWaitMs = 20;
constexpr int kEventuallyMs = 10000;  // for what the board is not told about: /proc, the log pipe

sim::StartOptions onPipes() {
    sim::StartOptions options;
    options.pipes = true;
    return options;
}

class StalledLog : public BoardTest {
protected:
    // A test that failed midway must not leave the daemon waiting on its log.
    void TearDown() override {
        for (int fd : {1, 2})
            if (board.running())
                board.holdOutputReader(fd, false);
    }

    std::string pulseFile() const { return ramdisk("gpio17.txt"); }

    // The board stops reading the daemon's standard output (1) or error (2) and the pipe is
    // filled, so that the daemon's next line there waits.
    void stall(int fd) {
        board.holdOutputReader(fd, true);
        ASSERT_TRUE(fillPipe(board.daemonHostPid(), fd));
    }
    void awaitBlockedWriting(int fd) {
        ASSERT_TRUE(helpers::eventually([&] { return blockedWritingTo(board.daemonHostPid(), fd); }, kEventuallyMs))
            << "the daemon never blocked writing to " << fd;
    }
};

struct Stall {
    const char* name;
    int fd;               // the stream that stalls
    bool directory;       // the request is a directory, whose unlink fails
    const char* stalled;  // the line that waits, on that stream
};

class StalledStream : public StalledLog, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledStream, line_17_stays_LOW_until_the_log_moves_then_the_pulse_runs_whole) {
    const Stall& c = GetParam();
    startDaemon(onPipes());
    stall(c.fd);
    if (c.directory)
        fs::create_directory(pulseFile());
    else
        spit(pulseFile(), "");
    awaitBlockedWriting(c.fd);
    EXPECT_EQ(board.level(kPulseLine), 0);
    EXPECT_EQ(countOf(board.calls(), setValues(kPulseLine, 1)), 0u);

    board.holdOutputReader(c.fd, false);
    ASSERT_TRUE(board.settle());
    const std::vector<std::string> calls = board.calls();
    const std::size_t high = indexOf(calls, setValues(kPulseLine, 1));
    ASSERT_NE(high, kNone);
    ASSERT_LT(high + 2, calls.size());
    EXPECT_EQ(calls[high + 1], kPulseSleep);
    EXPECT_EQ(calls[high + 2], setValues(kPulseLine, 0));
    EXPECT_EQ(board.level(kPulseLine), 0);
    EXPECT_EQ(exists(pulseFile()), c.directory);

    // And the daemon goes on.
    board.queueRead(ramp(80, 5));
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();
    EXPECT_EQ(asked(board.transfers(), 'W'), (std::vector<std::size_t>{20}));
    const std::string log = withoutFiller(c.fd == 1 ? board.out() : board.err());
    EXPECT_NE(log.find(c.stalled), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(PulseRequest, StalledStream,
                         ::testing::Values(Stall{"standard_output_at_the_pulse_line", 1, false, "GPIO17 HIGH\n"},
                                           Stall{"standard_error_at_a_failed_unlink", 2, true,
                                                 "unlink: Is a directory\n"}),
                         table_case::name);

// The request is deleted by the front end between the daemon's look and its unlink, and a
// new one comes with the same inode, as ext4 hands out a freed inode number again (here a
// second link to the same file, the test's own way to give the new file the old inode).
TEST_F(StalledLog, request_withdrawn_and_renewed_with_the_same_inode_gives_a_second_pulse) {
    board.waitTimeoutMs(kShortWaitMs);
    startDaemon(onPipes());
    const std::string kept = board.dir() + "/kept-request";
    stall(1);
    spit(pulseFile(), "");
    ASSERT_EQ(::link(pulseFile().c_str(), kept.c_str()), 0);
    // The daemon has seen the request and waits on its log before it deletes it.
    awaitBlockedWriting(1);
    ASSERT_EQ(::unlink(pulseFile().c_str()), 0);
    board.holdOutputReader(1, false);
    ASSERT_TRUE(
        helpers::eventually([&] { return countOf(board.calls(), setValues(kPulseLine, 0)) == 1; }, kEventuallyMs));
    ASSERT_TRUE(board.settle());

    ASSERT_EQ(::link(kept.c_str(), pulseFile().c_str()), 0);
    EXPECT_TRUE(board.waitFor([&] { return !exists(pulseFile()); })) << "the renewed request was never taken";
    ASSERT_TRUE(board.settle());
    stopDaemon();
    EXPECT_EQ(countOf(board.calls(), setValues(kPulseLine, 1)), 2u);
    EXPECT_EQ(count(withoutFiller(board.out()), "GPIO17 HIGH\n"), 2u);
    EXPECT_EQ(board.err(), "unlink: No such file or directory\n");
}

// A small tmpfs of our own for the daemon's log, full until the test makes room.
class FullLogFolder {
public:
    explicit FullLogFolder(std::string dir) : dir_(std::move(dir)) {
        fs::create_directory(dir_);
        mounted_ = ::mount("vadok-log", dir_.c_str(), "tmpfs", 0, "size=16k,mode=755") == 0;
        if (!mounted_)
            return;
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const char byte = 0;
        while (fd >= 0 && ::write(fd, &byte, 1) == 1) {
        }
        ::close(fd);
    }
    ~FullLogFolder() {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    FullLogFolder(const FullLogFolder&) = delete;
    FullLogFolder& operator=(const FullLogFolder&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& dir() const { return dir_; }
    void makeRoom() { fs::remove(filler()); }

private:
    std::string filler() const { return dir_ + "/filler"; }
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(StalledLog, standard_output_on_a_full_file_system_logs_again_once_there_is_room) {
    FullLogFolder folder(board.dir() + "/log");
    if (!folder.mounted())
        GTEST_SKIP() << "SKIPPED: mounting a tmpfs needs root";
    spit(ramdisk("sets.csv"), "1,2,3\n");
    sim::StartOptions options;
    options.outputDir = folder.dir();
    startDaemon(options);
    board.queueRead(ramp(80, 1));
    edgeAndSettle(kHeartbeatLine);
    EXPECT_EQ(board.out(), "");

    folder.makeRoom();
    const Bytes frame = ramp(80, 2);
    board.queueRead(frame);
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();
    // The lines of the failed writes are lost, and only those.
    EXPECT_EQ(board.out(), "GPIO4 rising edge detected → do I2C transaction\n" + dumpLine(frame) +
                               "\ntxBuf contents: 1,2,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n"
                               "Sent 20 bytes to the MSP\n");
}

// Standard error fails once and has room again within the same pass: the heartbeat's read
// error is lost, the read-back's, written after the room came (at the heartbeat's settings
// write), is not.
TEST_F(StalledLog, standard_error_on_a_full_file_system_takes_the_next_line_of_the_same_pass) {
    FullLogFolder folder(board.dir() + "/log");
    if (!folder.mounted())
        GTEST_SKIP() << "SKIPPED: mounting a tmpfs needs root";
    spit(ramdisk("sets.csv"), "1,2,3\n");
    std::atomic<bool> queued{false};
    board.onSleep = [&](long us) {
        if (us == 2'000'000 && !queued.exchange(true)) {
            board.edge(kHeartbeatLine);
            board.edge(kReadBackLine);
        }
    };
    board.onWrite = [&](const std::vector<unsigned char>& bytes) {
        folder.makeRoom();
        return sim::BusAnswer{static_cast<long>(bytes.size()), 0, {}};
    };
    sim::StartOptions options;
    options.outputDir = folder.dir();
    startDaemon(options);
    spit(pulseFile(), "");
    ASSERT_TRUE(board.waitFor([&] { return queued.load(); }));
    ASSERT_TRUE(board.waitFor([&] { return board.transferCountLocked(0) >= 5; }));
    ASSERT_TRUE(board.settle());
    stopDaemon();
    // Nothing queued on the bus: the heartbeat's read and all three read-back reads fail.
    EXPECT_EQ(board.err(), "sc I2C read error\nlc I2C read error\nph I2C read error\n");
}

}  // namespace
}  // namespace e2e
