// Heartbeat on line 4: status frame into status.csv, sets.csv to the MSP, sets.ack left behind.
#include "table_case.h"
#include "exchange_helpers.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>

namespace e2e {
namespace {

using table_case::operator<<;

namespace fs = std::filesystem;

// Must match the daemon's console line byte for byte, arrow included, because linesAfter compares
// whole lines. If it did not match, the output of the whole run would be returned instead of that
// of the last heartbeat.
const std::string kEdgeMessage = "GPIO4 rising edge detected → do I2C transaction";
const std::string kSent = "Sent 20 bytes to the MSP";
// Keeps its newline because it is compared with the whole of standard error, while kSent above is
// compared with lines already split.
const std::string kSetsWarning = "Warning: sets.csv not found, using default values\n";

// Every value is followed by a comma, the last one too, so a frame of twenty settings ends in a
// comma.
std::string echoLine(const Bytes& settings) {
    std::string s = "txBuf contents: ";
    for (unsigned char b : settings)
        s += std::to_string(b) + ",";
    return s;
}

// Fills all twenty settings, so a resent buffer cannot be mistaken for a frame padded with zeros.
Bytes oneToTwenty() {
    return ramp(20, 1);
}

class Heartbeat : public BoardTest {
protected:
    // Returns once the daemon waits again, so the files can be checked or swapped between
    // heartbeats. An answer for the bus read has to be queued before the call; with none queued
    // the read fails.
    void heartbeat() { edgeAndSettle(kHeartbeatLine); }

    // Console lines of the last heartbeat, after its edge message.
    std::vector<std::string> lastHeartbeatLines() { return linesAfter(board.out(), kEdgeMessage); }

    // Lies beside the ramdisk folder, not in it. Tests plant links to it, and its unchanged text
    // shows that the daemon did not write through them.
    std::string outside() const { return board.dir() + "/outside.csv"; }
};

TEST_F(Heartbeat, frame_goes_to_status_csv_and_settings_to_msp) {
    const Bytes frame = ramp(80, 100);
    const Bytes settings = bytesOf({10, 20, 30}, 20);
    spit(ramdisk("sets.csv"), "10,20,30\n");
    // The old marker has content, so finding it empty afterwards proves that this heartbeat made
    // it anew rather than merely finding it there.
    spit(ramdisk("sets.ack"), "left from before");
    startDaemon();
    board.queueRead(frame);
    heartbeat();
    // The output is complete only after an orderly stop, so the console checks come after it.
    stopDaemon();

    EXPECT_EQ(lastHeartbeatLines(), (std::vector<std::string>{dumpLine(frame), echoLine(settings), kSent}));
    // Checks the helper itself against a literal: three given values and seventeen zeros of
    // padding.
    EXPECT_EQ(echoLine(settings), "txBuf contents: 10,20,30,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
    EXPECT_EQ(board.err(), "");
    EXPECT_EQ(slurp(ramdisk("status.csv")), csvLine(frame));
    ASSERT_TRUE(exists(ramdisk("sets.ack")));
    EXPECT_EQ(slurp(ramdisk("sets.ack")), "");
    EXPECT_EQ(slurp(ramdisk("sets.csv")), "10,20,30\n");
    // The order matters: the status read comes first and the settings write second, with no other
    // logged call before the next wait.
    EXPECT_EQ(passCalls(board.calls(), eventRead(4)),
              (std::vector<std::string>{eventRead(4), busRead(80), busWrite(20)}));
    const auto t = board.transfers();
    // Stops the test here if a transfer is missing, since the lines below index both.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].result, 80);
    EXPECT_EQ(t[1].result, 20);
    EXPECT_EQ(t[1].bytes, settings);
}

// No earlier frame has filled the receive buffer, so the failed read leaves zeros to be written.
// The settings still go out, and no dump line appears.
TEST_F(Heartbeat, first_failed_read_writes_eighty_zeros_and_goes_on) {
    spit(ramdisk("sets.csv"), "1\n");
    startDaemon();
    heartbeat();  // nothing queued: the MSP does not answer
    stopDaemon();

    EXPECT_EQ(board.err(), "I2C read error\n");
    EXPECT_EQ(lastHeartbeatLines(), (std::vector<std::string>{echoLine(bytesOf({1}, 20)), kSent}));
    const std::string status = slurp(ramdisk("status.csv"));
    EXPECT_EQ(status, csvLine(Bytes(80, 0)));
    // Eighty one-digit zeros, each followed by one more character, make 160 bytes. This checks the
    // length without relying on csvLine.
    EXPECT_EQ(status.size(), 160u);
    EXPECT_EQ(written(board.transfers()), std::vector<Bytes>{bytesOf({1}, 20)});
}

// A later read that fails keeps what the buffer held: the previous frame, overlaid by
// whatever part of a short read arrived.
struct ReadFailure {
    const char* name;
    // Prepares the answer to the second read. Doing nothing leaves the queue empty, which is the
    // case of no answer.
    std::function<void(sim::Board&)> answer;
    Bytes expectedStatus;
};

const Bytes kFirstFrame = ramp(80, 1);
const Bytes kShortPart = ramp(40, 200);

// Bytes 0 to 39 come from the short read and bytes 40 to 79 from the first frame, which gives the
// full eighty again.
Bytes shortOverFirst() {
    Bytes b = kShortPart;
    b.insert(b.end(), kFirstFrame.begin() + 40, kFirstFrame.end());
    return b;
}

class LaterReadFailure : public Heartbeat, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(LaterReadFailure, rewrites_status_from_buffer_without_dump) {
    spit(ramdisk("sets.csv"), "3,4\n");
    startDaemon();
    board.queueRead(kFirstFrame);
    heartbeat();
    // Empties the file between the heartbeats. Where the expected status equals the first frame, a
    // leftover file would otherwise pass for a rewritten one.
    spit(ramdisk("status.csv"), "");
    GetParam().answer(board);
    heartbeat();
    stopDaemon();

    EXPECT_EQ(board.err(), "I2C read error\n");
    // Counts over both heartbeats: the first one dumps its frame, the failed one does not.
    EXPECT_EQ(count(board.out(), "Received: "), 1u);
    EXPECT_EQ(lastHeartbeatLines(), (std::vector<std::string>{echoLine(bytesOf({3, 4}, 20)), kSent}));
    EXPECT_EQ(slurp(ramdisk("status.csv")), csvLine(GetParam().expectedStatus));
    EXPECT_EQ(asked(board.transfers(), 'W'), (std::vector<std::size_t>{20, 20}));
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeat, LaterReadFailure,
    ::testing::Values(ReadFailure{"no_answer", [](sim::Board&) {}, kFirstFrame},
                      ReadFailure{"io_error", [](sim::Board& b) { b.queueReadError(EIO); }, kFirstFrame},
                      ReadFailure{"short_read", [](sim::Board& b) { b.queueRead(kShortPart); }, shortOverFirst()},
                      ReadFailure{"one_byte_short", [](sim::Board& b) { b.queueRead(ramp(79, 200)); },
                                  [] {
                                      // The shortest possible shortfall: 79 bytes are new and byte
                                      // 79 is still that of the first frame. It is reported as an
                                      // error like any other short read.
                                      Bytes b = ramp(79, 200);
                                      b.push_back(kFirstFrame[79]);
                                      return b;
                                  }()}),
    table_case::name);

// Whatever keeps status.csv from being written ends the heartbeat before the settings.
struct StatusFailure {
    const char* name;
    // Pairs of a source and the path under the web root that it is bound over when the daemon
    // starts.
    std::vector<std::pair<std::string, std::string>> binds;
    // Runs before the daemon starts, with the file that a planted link can point to.
    std::function<void(const sim::Board&, const std::string& outside)> plant;
    // Given without its newline, which the test adds.
    const char* message;
    // Has a default so that the cases which do not need it can leave it out.
    std::vector<std::string> fullFiles = {};
};

class StatusFileFailure : public Heartbeat, public ::testing::WithParamInterface<StatusFailure> {};

TEST_P(StatusFileFailure, ends_heartbeat_before_settings_and_serves_next_edge) {
    const StatusFailure& c = GetParam();
    spit(ramdisk("sets.csv"), "7,8,9\n");
    spit(outside(), "outside\n");
    // The obstacle has to be in place before the start, so that the first heartbeat already meets
    // it.
    c.plant(board, outside());
    startDaemon({"", {}, c.binds, c.fullFiles});
    const Bytes frame = ramp(80, 30);
    board.queueRead(frame);
    heartbeat();
    board.queueRead(frame);
    heartbeat();
    stopDaemon();

    // One message for each of the two heartbeats, so the failure is reported again rather than
    // once per run.
    const std::string line = std::string(c.message) + "\n";
    EXPECT_EQ(board.err(), line + line);
    // The frame is dumped before the file is written, so the dump still appears while the echo and
    // the sent line do not.
    EXPECT_EQ(lastHeartbeatLines(), std::vector<std::string>{dumpLine(frame)});
    EXPECT_EQ(count(board.out(), "txBuf contents: "), 0u);
    // The second read of 80 bytes shows that the daemon went on to serve the next edge.
    EXPECT_EQ(asked(board.transfers(), 'R'), (std::vector<std::size_t>{80, 80}));
    EXPECT_TRUE(asked(board.transfers(), 'W').empty());
    EXPECT_FALSE(exists(ramdisk("sets.ack")));
    EXPECT_EQ(slurp(outside()), "outside\n");
}

// The first four cases fail when the file is opened. On the full file system the open succeeds and
// the write fails, hence the other message, whose trailing space is part of the comparison. The
// two cases with an empty plant function get their obstacle from the start options.
INSTANTIATE_TEST_SUITE_P(Heartbeat, StatusFileFailure,
                         ::testing::Values(StatusFailure{"ramdisk_missing",
                                                         {},
                                                         [](const sim::Board& b, const std::string&) {
                                                             // This takes sets.csv away too, yet no warning about
                                                             // it is expected, because the heartbeat ends before
                                                             // it looks for the settings.
                                                             fs::remove_all(b.ramdisk());
                                                         },
                                                         "Failed to open status.csv for writing"},
                                           StatusFailure{"directory_in_the_way",
                                                         {},
                                                         [](const sim::Board& b, const std::string&) {
                                                             fs::create_directory(b.ramdisk() + "/status.csv");
                                                         },
                                                         "Failed to open status.csv for writing"},
                                           StatusFailure{"planted_link",
                                                         {},
                                                         [](const sim::Board& b, const std::string& outside) {
                                                             // The target exists as an ordinary file, so it is
                                                             // the link itself that makes the open fail.
                                                             fs::create_symlink(outside, b.ramdisk() + "/status.csv");
                                                         },
                                                         "Failed to open status.csv for writing"},
                                           StatusFailure{"device_in_the_way",
                                                         {{"/dev/full", "ramdisk/status.csv"}},
                                                         [](const sim::Board&, const std::string&) {},
                                                         "Failed to open status.csv for writing"},
                                           StatusFailure{"full_file_system",
                                                         {},
                                                         [](const sim::Board&, const std::string&) {},
                                                         "Error: write failed ",
                                                         {"ramdisk/status.csv"}}),
                         table_case::name);

// Three heartbeats: the first loads the settings, the second fails on status.csv, and the third
// sends whatever is still held. If the second had read sets.csv, the 99s would show up in the
// third.
TEST_F(Heartbeat, failed_status_file_leaves_settings_unread_and_unchanged) {
    spit(ramdisk("sets.csv"), joined(numbersOf(oneToTwenty())) + "\n");
    startDaemon();
    heartbeat();

    fs::remove(ramdisk("status.csv"));
    fs::create_directory(ramdisk("status.csv"));
    spit(ramdisk("sets.csv"), "99,99\n");
    heartbeat();  // fails before the settings

    fs::remove(ramdisk("status.csv"));
    spit(ramdisk("sets.csv"), "");
    heartbeat();  // empty settings: sends what txBuf holds
    stopDaemon();

    EXPECT_EQ(lastHeartbeatLines(), (std::vector<std::string>{echoLine(oneToTwenty()), kSent}));
    // Two writes for three heartbeats: the failed one sent nothing.
    EXPECT_EQ(written(board.transfers()), (std::vector<Bytes>{oneToTwenty(), oneToTwenty()}));
}

TEST_F(Heartbeat, empty_settings_file_resends_previous_frame) {
    spit(ramdisk("sets.csv"), joined(numbersOf(oneToTwenty())) + "\n");
    startDaemon();
    heartbeat();
    spit(ramdisk("sets.csv"), "");
    // Removed so that its presence at the end proves the second heartbeat made it, even though the
    // settings file was empty.
    fs::remove(ramdisk("sets.ack"));
    heartbeat();
    stopDaemon();

    // No frames are queued here, so each heartbeat also reports a failed read, which does not hold
    // up the settings.
    EXPECT_EQ(board.err(), "I2C read error\nI2C read error\n");
    EXPECT_EQ(lastHeartbeatLines(), (std::vector<std::string>{echoLine(oneToTwenty()), kSent}));
    EXPECT_EQ(written(board.transfers()), (std::vector<Bytes>{oneToTwenty(), oneToTwenty()}));
    EXPECT_TRUE(exists(ramdisk("sets.ack")));
}

TEST_F(Heartbeat, missing_settings_file_warns_and_sends_zeros) {
    spit(ramdisk("sets.csv"), "5,6,7\n");
    startDaemon();
    // Frames are queued in this test so that the warning is the only text on standard error.
    board.queueRead(ramp(80));
    heartbeat();
    fs::remove(ramdisk("sets.csv"));
    fs::remove(ramdisk("sets.ack"));
    board.queueRead(ramp(80));
    heartbeat();
    stopDaemon();

    EXPECT_EQ(board.err(), kSetsWarning);
    EXPECT_EQ(lastHeartbeatLines(), (std::vector<std::string>{dumpLine(ramp(80)), echoLine(Bytes(20, 0)), kSent}));
    // A missing file clears the earlier 5,6,7 to zeros, whereas an empty file keeps the previous
    // frame.
    EXPECT_EQ(written(board.transfers()), (std::vector<Bytes>{bytesOf({5, 6, 7}, 20), Bytes(20, 0)}));
    EXPECT_TRUE(exists(ramdisk("sets.ack")));
    EXPECT_FALSE(exists(ramdisk("sets.csv")));
}

// A refused or short settings write: reported through the system error text, no "Sent"
// line, and the marker was already made when the write went out.
struct WriteFailure {
    const char* name;
    // What the bus write returns: negative for a refusal, otherwise the number of bytes taken.
    long result;
    int err;
};

class SettingsWriteFailure : public Heartbeat, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(SettingsWriteFailure, reports_write_error_after_marker_is_made) {
    const WriteFailure& c = GetParam();
    // Atomic so that the callback may set it from another thread. It is captured by reference, and
    // the daemon is stopped before it goes out of scope.
    std::atomic<bool> markerAtWrite{false};
    board.onWrite = [&](const std::vector<unsigned char>&) {
        // Looks for the marker at the moment of the write; a check after the heartbeat could not
        // tell which came first.
        markerAtWrite = exists(ramdisk("sets.ack"));
        return sim::BusAnswer{c.result, c.err, {}};
    };
    spit(ramdisk("sets.csv"), "1,2\n");
    startDaemon();
    board.queueRead(ramp(80));
    heartbeat();
    stopDaemon();

    EXPECT_TRUE(markerAtWrite);
    EXPECT_EQ(lastHeartbeatLines(), (std::vector<std::string>{dumpLine(ramp(80)), echoLine(bytesOf({1, 2}, 20))}));
    const std::vector<std::string> errLines = lines(board.err());
    ASSERT_EQ(errLines.size(), 1u) << board.err();
    // A refused write has a known error code, so the whole text is compared. A short write of 19
    // out of 20 bytes sets none, so only the prefix is checked.
    if (c.result < 0)
        EXPECT_EQ(errLines[0], std::string("write: ") + std::strerror(c.err));
    else
        EXPECT_EQ(errLines[0].rfind("write: ", 0), 0u) << errLines[0];
    EXPECT_EQ(asked(board.transfers(), 'W'), std::vector<std::size_t>{20});
}

INSTANTIATE_TEST_SUITE_P(Heartbeat, SettingsWriteFailure,
                         ::testing::Values(WriteFailure{"not_acknowledged", -1, EREMOTEIO},
                                           WriteFailure{"io_error", -1, EIO}, WriteFailure{"short_write", 19, 0}),
                         table_case::name);

// How the first line of sets.csv becomes the settings frame, seen in the echo and on the bus.
// Each case follows a heartbeat that sent twenty 99s, so a field left unchanged shows.
struct Settings {
    const char* name;
    std::string content;
    Bytes expected;
};

class SettingsConversion : public Heartbeat, public ::testing::WithParamInterface<Settings> {};

TEST_P(SettingsConversion, echoes_and_sends_converted_frame) {
    spit(ramdisk("sets.csv"), joined(std::vector<long long>(20, 99)) + "\n");
    startDaemon();
    // No frame is queued for either heartbeat, so no dump line precedes the echo and each one adds
    // a read error.
    heartbeat();
    spit(ramdisk("sets.csv"), GetParam().content);
    heartbeat();
    stopDaemon();

    EXPECT_EQ(lastHeartbeatLines(), (std::vector<std::string>{echoLine(GetParam().expected), kSent}));
    const std::vector<Bytes> sent = written(board.transfers());
    // Guards the index below: sent[0] is the frame of 99s and sent[1] the converted one.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], GetParam().expected);
    EXPECT_EQ(board.err(), "I2C read error\nI2C read error\n");
}

// Values keep their low 8 bits: 300 is 256 + 44 and gives 44, and -1 gives 255. Fields without a
// number, and missing ones, give 0 rather than the earlier 99. Numbers outside 32 bits count as
// bad fields: -2147483649 gives 0, though its low bits would be 255. Reading stops at the first
// character that does not fit, so 7x gives 7 and 0x10 gives 0. A leading empty line still counts
// as the first line and gives zeros, unlike an empty file.
INSTANTIATE_TEST_SUITE_P(
    Heartbeat, SettingsConversion,
    ::testing::Values(Settings{"low_bits_and_bad_fields", "300,-1,abc,,7\n", bytesOf({44, 255, 0, 0, 7}, 20)},
                      Settings{"fields_after_twentieth_ignored", joined(numbersOf(ramp(25, 1))) + "\n", ramp(20, 1)},
                      Settings{"carriage_return_after_value", "12\r\n", bytesOf({12}, 20)},
                      Settings{"leading_empty_line_gives_zeros", "\n5,6\n", Bytes(20, 0)},
                      Settings{"only_first_line_counts", "1,2\n3,4,5\n", bytesOf({1, 2}, 20)},
                      Settings{"32_bit_range", "2147483647,-2147483648,2147483648,-2147483649,4\n",
                               bytesOf({255, 0, 0, 0, 4}, 20)},
                      Settings{"blanks_signs_and_trailing_text", " 9,\t+8,7x,-0,0x10\n", bytesOf({9, 8, 7, 0, 0}, 20)},
                      Settings{"no_final_newline", "250,251", bytesOf({250, 251}, 20)}),
    table_case::name);

TEST_F(Heartbeat, planted_link_at_marker_is_left_alone_and_heartbeat_goes_on) {
    spit(outside(), "outside\n");
    fs::create_symlink(outside(), ramdisk("sets.ack"));
    spit(ramdisk("sets.csv"), "4\n");
    startDaemon();
    board.queueRead(ramp(80));
    heartbeat();
    // A different frame from the first, so the dump line checked below can only come from the
    // second heartbeat.
    board.queueRead(ramp(80, 1));
    heartbeat();
    stopDaemon();

    EXPECT_EQ(board.err(), "");
    EXPECT_EQ(lastHeartbeatLines(),
              (std::vector<std::string>{dumpLine(ramp(80, 1)), echoLine(bytesOf({4}, 20)), kSent}));
    EXPECT_EQ(written(board.transfers()), (std::vector<Bytes>{bytesOf({4}, 20), bytesOf({4}, 20)}));
    // A link at the marker's path is neither replaced nor followed, unlike an ordinary leftover
    // marker, which ends up empty. The settings are sent all the same.
    EXPECT_TRUE(isSymlink(ramdisk("sets.ack")));
    EXPECT_EQ(slurp(outside()), "outside\n");
}

}  // namespace
}  // namespace e2e
