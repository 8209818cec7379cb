// Read-back on line 22: sc, lc and ph tables from the MSP into the ramdisk files.
#include "table_case.h"
#include "exchange_helpers.h"

#include <array>
#include <filesystem>
#include <functional>

namespace e2e {
namespace {

using table_case::operator<<;

namespace fs = std::filesystem;

// Compared as a whole console line, so the text, the UTF-8 arrow included, must match the daemon's
// output byte for byte.
const std::string kEdgeMessage = "GPIO22 rising edge detected → ACTION C";
const std::string kConfirmed = "GPIO22 confirmed HIGH, proceeding with I2C";
// The order is the daemon's read order, and one index selects the same table here, in kSizes and
// in the arrays of the cases. The first two characters also begin the expected read error line, so
// "lc.csv" gives "lc".
const char* const kFiles[] = {"sc.csv", "lc.csv", "ph.csv"};
const std::size_t kSizes[] = {234, 234, 72};

// Two read-backs' worth of distinct tables.
const Bytes kSc = ramp(234, 1);
const Bytes kLc = ramp(234, 101);
const Bytes kPh = ramp(72, 201);
const Bytes kSc2 = ramp(234, 11);
const Bytes kLc2 = ramp(234, 131);
const Bytes kPh2 = ramp(72, 251);

// Copies the first n bytes. n must not exceed b.size(), or the end iterator would lie past the
// buffer.
Bytes head(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

class ReadBack : public BoardTest {
protected:
    // Answers are queued before this call, because the daemon's bus reads follow the edge.
    void readBack() { edgeAndSettle(kReadBackLine); }

    // Answers carry no table name and are told apart by their order alone, so it has to be the
    // daemon's: sc, lc, ph.
    void queueTables(const Bytes& sc, const Bytes& lc, const Bytes& ph) {
        board.queueRead(sc);
        board.queueRead(lc);
        board.queueRead(ph);
    }

    // Console lines of the last read-back, after its confirmation.
    std::vector<std::string> lastReadBackLines() { return linesAfter(board.out(), kConfirmed); }

    // Target of the planted links; it lies outside the ramdisk so that a write through a link
    // would show up here.
    std::string outside() const { return board.dir() + "/outside.csv"; }
};

TEST_F(ReadBack, confirmed_edge_reads_three_tables_into_ramdisk_files) {
    startDaemon();
    queueTables(kSc, kLc, kPh);
    readBack();
    stopDaemon();

    // The whole list is compared, so an additional console line fails the test as surely as a
    // missing one.
    EXPECT_EQ(linesAfter(board.out(), "Waiting for GPIO triggers on 4,27,22..."),
              (std::vector<std::string>{kEdgeMessage, kConfirmed, dumpLine(kSc), dumpLine(kLc), dumpLine(kPh)}));
    EXPECT_EQ(board.err(), "");
    EXPECT_EQ(slurp(ramdisk("sc.csv")), csvLine(kSc));
    EXPECT_EQ(slurp(ramdisk("lc.csv")), csvLine(kLc));
    EXPECT_EQ(slurp(ramdisk("ph.csv")), csvLine(kPh));
    // 100 falls between the edge event and the second look at the level; three tables have two
    // gaps of 3000, and none follows ph.
    EXPECT_EQ(board.sleeps(), (std::vector<long>{100, 3000, 3000}));
    // Each pause lies between one table's file and the next read; nothing is sent.
    EXPECT_EQ(passCalls(board.calls(), eventRead(22)),
              (std::vector<std::string>{eventRead(22), sleepFor(100), getValues(22), busRead(234), sleepFor(3000),
                                        busRead(234), sleepFor(3000), busRead(72)}));
    // A transfer's result equals the length asked for only when the read was neither short nor
    // failed.
    for (const sim::Transfer& t : board.transfers())
        EXPECT_EQ(t.result, static_cast<long>(t.asked));
}

// A failed read stores nothing, and the buffer is never cleared: each file then carries
// what earlier reads left in its first N bytes.
struct CarryOver {
    const char* name;
    bool earlierReadBack;               // one complete read-back of kSc, kLc, kPh first
    // The pointers refer to the constants above, which outlive the test parameters.
    std::array<const Bytes*, 3> reads;  // answers of this read-back; nullptr: no answer
    std::array<Bytes, 3> expected;      // sc.csv, lc.csv, ph.csv afterwards
};

// The buffer after a complete read-back: ph, read last, covers bytes 0 to 71, and bytes 72 to 233
// still hold lc. A failed sc read then writes these 72 + 162 = 234 bytes to sc.csv.
Bytes phOverLc() {
    Bytes b = kPh;
    b.insert(b.end(), kLc.begin() + 72, kLc.end());
    return b;
}

class ReadBackCarryOver : public ReadBack, public ::testing::WithParamInterface<CarryOver> {};

TEST_P(ReadBackCarryOver, failed_read_writes_what_buffer_holds) {
    const CarryOver& c = GetParam();
    startDaemon();
    if (c.earlierReadBack) {
        queueTables(kSc, kLc, kPh);
        readBack();
    }
    // Standard error is collected over the whole run, but an earlier read-back succeeds and adds
    // nothing to it.
    std::string expectedErr;
    std::vector<std::string> expectedDumps;
    for (std::size_t i = 0; i < 3; ++i) {
        // An answered read gives a dump line and no error; a failed one gives an error line and no
        // dump, although its file is still written.
        if (c.reads[i]) {
            board.queueRead(*c.reads[i]);
            expectedDumps.push_back(dumpLine(*c.reads[i]));
        } else {
            board.queueReadError();
            expectedErr += std::string(kFiles[i], 2) + " I2C read error\n";
        }
    }
    readBack();
    stopDaemon();

    EXPECT_EQ(board.err(), expectedErr);
    EXPECT_EQ(lastReadBackLines(), expectedDumps);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(slurp(ramdisk(kFiles[i])), csvLine(c.expected[i])) << kFiles[i];
    // A failed read keeps its pause, so the sleeps are the same in each case. They are recorded
    // from the daemon's start, hence twice the list after an earlier read-back.
    const std::vector<long> once{100, 3000, 3000};
    std::vector<long> sleeps = c.earlierReadBack ? std::vector<long>{100, 3000, 3000, 100, 3000, 3000} : once;
    EXPECT_EQ(board.sleeps(), sleeps);
}

// With no successful read the files hold 234, 234 and 72 zero bytes rather than being empty. When
// ph fails after lc, ph.csv gets the first 72 bytes of lc.
INSTANTIATE_TEST_SUITE_P(
    ReadBack, ReadBackCarryOver,
    ::testing::Values(
        CarryOver{
            "all_fail_after_start", false, {nullptr, nullptr, nullptr}, {Bytes(234, 0), Bytes(234, 0), Bytes(72, 0)}},
        CarryOver{"lc_fails_after_sc", false, {&kSc, nullptr, &kPh}, {kSc, kSc, kPh}},
        CarryOver{"ph_fails_after_lc", false, {&kSc, &kLc, nullptr}, {kSc, kLc, head(kLc, 72)}},
        CarryOver{"sc_fails_after_complete_read_back", true, {nullptr, &kLc2, &kPh2}, {phOverLc(), kLc2, kPh2}}),
    table_case::name);

// A read-back file that cannot be opened or written stops the sequence at once: no pause,
// no further read, later files untouched.
struct FileFailure {
    const char* name;
    // Source first, then the target relative to the board's folder.
    std::vector<std::pair<std::string, std::string>> binds;
    // Runs once the previous files exist and before the daemon starts.
    std::function<void(const sim::Board&, const std::string& outside)> plant;
    std::size_t failing;  // index of the table whose file fails
    // First line expected on standard error.
    std::string message;
    std::vector<std::string> fullFiles = {};
};

class ReadBackFileFailure : public ReadBack, public ::testing::WithParamInterface<FileFailure> {};

TEST_P(ReadBackFileFailure, stops_at_failing_file) {
    const FileFailure& c = GetParam();
    for (const char* f : kFiles)
        spit(ramdisk(f), "previous\n");
    spit(outside(), "outside\n");
    c.plant(board, outside());
    startDaemon({"", {}, c.binds, c.fullFiles});
    const Bytes* tables[] = {&kSc, &kLc, &kPh};
    // The failing table is still read before its file is opened, so it needs an answer too. One
    // queued beyond it would be left over for the heartbeat's read.
    for (std::size_t i = 0; i <= c.failing; ++i)
        board.queueRead(*tables[i]);
    readBack();
    board.queueRead(ramp(80));
    edgeAndSettle(kHeartbeatLine);  // the daemon goes on serving
    stopDaemon();

    std::vector<std::string> dumps;
    std::vector<std::size_t> reads;
    std::vector<long> sleeps{100};
    // With failing = 1 this gives two dumps, reads of 234 and 234, and sleeps of 100 and 3000; the
    // heartbeat then adds its read of 80 and no sleep.
    for (std::size_t i = 0; i <= c.failing; ++i) {
        dumps.push_back(dumpLine(*tables[i]));
        reads.push_back(kSizes[i]);
        if (i < c.failing)
            sleeps.push_back(3000);
    }
    reads.push_back(80);
    EXPECT_EQ(linesAfter(board.out(), kConfirmed).front(), dumps.front());
    // The second line comes from the heartbeat, as this test provides no sets.csv.
    EXPECT_EQ(lines(board.err()),
              (std::vector<std::string>{c.message, "Warning: sets.csv not found, using default values"}));
    EXPECT_EQ(asked(board.transfers(), 'R'), reads);
    EXPECT_EQ(board.sleeps(), sleeps);
    // The additional one is the heartbeat's own frame.
    EXPECT_EQ(count(board.out(), "Received: "), dumps.size() + 1);
    // The failing file itself is not compared: it may be a link, a directory or a device.
    for (std::size_t i = 0; i < c.failing; ++i)
        EXPECT_EQ(slurp(ramdisk(kFiles[i])), csvLine(*tables[i])) << kFiles[i];
    for (std::size_t i = c.failing + 1; i < 3; ++i)
        EXPECT_EQ(slurp(ramdisk(kFiles[i])), "previous\n") << kFiles[i];
    EXPECT_EQ(slurp(outside()), "outside\n");
}

// Links, a directory and a device are refused at opening. On the full file system the opening
// succeeds and the write fails, hence the different message.
INSTANTIATE_TEST_SUITE_P(ReadBack, ReadBackFileFailure,
                         ::testing::Values(FileFailure{"sc_link_to_outside",
                                                       {},
                                                       [](const sim::Board& b, const std::string& outside) {
                                                           // The "previous" file has to go first, since
                                                           // create_symlink fails on an existing name.
                                                           fs::remove(b.ramdisk() + "/sc.csv");
                                                           fs::create_symlink(outside, b.ramdisk() + "/sc.csv");
                                                       },
                                                       0,
                                                       "Failed to open sc.csv for writing"},
                                           FileFailure{"ph_is_directory",
                                                       {},
                                                       [](const sim::Board& b, const std::string&) {
                                                           fs::remove(b.ramdisk() + "/ph.csv");
                                                           fs::create_directory(b.ramdisk() + "/ph.csv");
                                                       },
                                                       2,
                                                       "Failed to open ph.csv for writing"},
                                           FileFailure{"ph_link_to_outside",
                                                       {},
                                                       [](const sim::Board& b, const std::string& outside) {
                                                           fs::remove(b.ramdisk() + "/ph.csv");
                                                           fs::create_symlink(outside, b.ramdisk() + "/ph.csv");
                                                       },
                                                       2,
                                                       "Failed to open ph.csv for writing"},
                                           FileFailure{"lc_is_device",
                                                       {{"/dev/full", "ramdisk/lc.csv"}},
                                                       [](const sim::Board&, const std::string&) {},
                                                       1,
                                                       "Failed to open lc.csv for writing"},
                                           FileFailure{"lc_on_full_file_system",
                                                       {},
                                                       [](const sim::Board&, const std::string&) {},
                                                       1,
                                                       "Error: lc write failed ",
                                                       {"ramdisk/lc.csv"}}),
                         table_case::name);

// The sc table is read and dumped before its file is opened, so one read and one dump appear even
// without the folder. The other two answers stay queued, and the sequence ends before its first
// 3000 pause.
TEST_F(ReadBack, missing_ramdisk_stops_after_first_read) {
    fs::remove_all(board.ramdisk());
    startDaemon();
    queueTables(kSc, kLc, kPh);
    readBack();
    stopDaemon();

    EXPECT_EQ(lastReadBackLines(), std::vector<std::string>{dumpLine(kSc)});
    EXPECT_EQ(board.err(), "Failed to open sc.csv for writing\n");
    EXPECT_EQ(asked(board.transfers(), 'R'), std::vector<std::size_t>{234});
    EXPECT_EQ(board.sleeps(), std::vector<long>{100});
}

}  // namespace
}  // namespace e2e
