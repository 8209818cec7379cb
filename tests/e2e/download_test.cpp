// Download on line 27: sc, lc, ph and calTrg tables from the calibration directory to the MSP.
#include "table_case.h"
#include "exchange_helpers.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace e2e {
namespace {

using table_case::operator<<;

namespace fs = std::filesystem;

const std::string kConfirmed = "GPIO27 confirmed HIGH, proceeding with I2C write";
constexpr std::size_t kTableCount = 4;
const char* const kNames[kTableCount] = {"sc", "lc", "ph", "calTrg"};
const std::size_t kSizes[kTableCount] = {234, 234, 72, 36};
// In microseconds: 100 between the edge and reading the line's level again, then 10000 between one
// table and the next, so four tables have three such pauses.
const std::vector<long> kAllPauses{100, 10000, 10000, 10000};

// The values of the valid file of each table.
const Bytes kValid[kTableCount] = {ramp(234, 3), ramp(234, 40), ramp(72, 150), ramp(36, 220)};

// A ramp as the numbers of a calibration file.
std::string values(std::size_t n, unsigned first = 0, const std::string& sep = ",") {
    return joined(ramp(n, first), sep);
}

// The two counts differ when a file holds more fields than the table needs: an sc file with 240
// values gives 240 loaded and 234 sent.
std::string successLine(std::size_t table, std::size_t loaded) {
    return std::string(kNames[table]) + ".csv → I2C OK (" + std::to_string(loaded) + " bytes loaded, " +
           std::to_string(kSizes[table]) + " sent)";
}

// Ends in a newline because it is compared with the whole error output, while successLine is
// compared with single console lines.
std::string tooFewLine(std::size_t table) {
    return std::string(kNames[table]) + ".csv does not contain enough data\n";
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Download : public BoardTest {
protected:
    std::string file(std::size_t table) const { return calFile(std::string(kNames[table]) + ".csv"); }

    void writeValid() {
        for (std::size_t i = 0; i < kTableCount; ++i)
            spit(file(i), joined(numbersOf(kValid[i])) + "\n");
    }

    void download(int timeoutMs = 10000) {
        // Taken before the edge, so the wait entered after serving it counts as new. Taken later,
        // the count could already include that wait, and waitFor would run into its timeout.
        const int before = board.waits();
        board.edge(kDownloadLine);
        // A failed ASSERT leaves only this helper; the calling test still goes on to stop the
        // daemon and make its own checks.
        ASSERT_TRUE(board.waitFor([&] { return board.waitsLocked(0) > before; }, timeoutMs));
        ASSERT_TRUE(board.settle(0, timeoutMs));
    }

    // Console lines of the last download, after its confirmation.
    std::vector<std::string> lastDownloadLines() { return linesAfter(board.out(), kConfirmed); }
};

TEST_F(Download, confirmed_edge_sends_four_tables_with_pauses) {
    writeValid();
    startDaemon();
    download();
    stopDaemon();

    EXPECT_EQ(lastDownloadLines(), (std::vector<std::string>{successLine(0, 234), successLine(1, 234),
                                                             successLine(2, 72), successLine(3, 36)}));
    // Spells one line out in full, since the other expectations are built by successLine and would
    // share a mistake in it.
    EXPECT_EQ(successLine(0, 234), "sc.csv → I2C OK (234 bytes loaded, 234 sent)");
    EXPECT_EQ(board.err(), "");
    EXPECT_EQ(written(board.transfers()), std::vector<Bytes>(std::begin(kValid), std::end(kValid)));
    EXPECT_EQ(board.sleeps(), kAllPauses);
    // Fixes the order within the pass: the level is read before the first write, and no pause
    // follows the last table.
    EXPECT_EQ(passCalls(board.calls(), eventRead(27)),
              (std::vector<std::string>{eventRead(27), sleepFor(100), getValues(27), busWrite(234), sleepFor(10000),
                                        busWrite(234), sleepFor(10000), busWrite(72), sleepFor(10000), busWrite(36)}));
    EXPECT_TRUE(asked(board.transfers(), 'R').empty());
}

// One table's file varies, the other three are valid. A table is sent when its first N fields
// all convert; otherwise it is refused as too short. The pauses never change.
struct Content {
    const char* name;
    std::size_t table;
    std::string content;
    std::optional<Bytes> sent;  // nullopt: refused
    std::size_t loaded;         // fields counted when sent
};

class DownloadContent : public Download, public ::testing::WithParamInterface<Content> {};

TEST_P(DownloadContent, sends_first_values_or_refuses_table) {
    const Content& c = GetParam();
    writeValid();
    // Must come after writeValid, which would put the valid file back.
    spit(file(c.table), c.content);
    startDaemon();
    download();
    stopDaemon();

    std::vector<std::string> out;
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < kTableCount; ++i) {
        if (i != c.table) {
            out.push_back(successLine(i, kSizes[i]));
            sent.push_back(kValid[i]);
        } else if (c.sent) {
            // A refused table adds to neither list; its only trace is the error line checked
            // below.
            out.push_back(successLine(i, c.loaded));
            sent.push_back(*c.sent);
        }
    }
    EXPECT_EQ(lastDownloadLines(), out);
    EXPECT_EQ(written(board.transfers()), sent);
    EXPECT_EQ(board.err(), c.sent ? "" : tooFewLine(c.table));
    EXPECT_EQ(board.sleeps(), kAllPauses);
}

// Only commas separate fields, so 72 values on separate lines are one field. Values are sent as
// their low 8 bits: 256, -1 and 300 become 0, 255 and 44. Fields after the last one sent are
// counted even if they do not convert: 234 values plus "abc", an empty field and 99999999999 give
// 237. A final comma at the very end of the file adds no field, but one before a newline does,
// hence 73 for ph. For refused tables the last number is not used.
INSTANTIATE_TEST_SUITE_P(
    Download, DownloadContent,
    ::testing::Values(Content{"sc_240_values_sends_234", 0, values(240, 3) + "\n", ramp(234, 3), 240},
                      Content{"sc_values_sent_as_low_8_bits", 0, "256,-1,300," + values(231, 5),
                              concat(bytesOf({0, 255, 44}), ramp(231, 5)), 234},
                      Content{"sc_32_bit_limits_convert", 0, "2147483647,-2147483648," + values(232),
                              concat(bytesOf({255, 0}), ramp(232)), 234},
                      Content{"ph_blanks_signs_and_trailing_text", 2, " +1,\t2, 3x," + values(69, 9),
                              concat(bytesOf({1, 2, 3}), ramp(69, 9)), 72},
                      Content{"calTrg_line_break_after_each_comma", 3, values(36, 7, ",\n") + "\n", ramp(36, 7), 36},
                      Content{"calTrg_final_comma_adds_no_field", 3, values(36, 7) + ",", ramp(36, 7), 36},
                      Content{"sc_bad_fields_after_last_sent_are_counted", 0, values(234) + ",abc,,99999999999\n",
                              ramp(234), 237},
                      Content{"ph_final_comma_before_newline_is_counted", 2, values(72) + ",\n", ramp(72), 73},
                      Content{"lc_233_values_is_too_few", 1, values(233) + "\n", std::nullopt, 0},
                      Content{"sc_empty_is_too_few", 0, "", std::nullopt, 0},
                      Content{"ph_newline_separated_is_one_field", 2, values(72, 0, "\n") + "\n", std::nullopt, 0},
                      Content{"lc_text_among_first_values", 1, values(100) + ",abc," + values(200), std::nullopt, 0},
                      Content{"sc_empty_field_among_first_values", 0, values(10) + ",," + values(230), std::nullopt, 0},
                      Content{"calTrg_value_beyond_32_bits", 3, "2147483648," + values(40), std::nullopt, 0},
                      Content{"calTrg_negative_beyond_32_bits", 3, values(35) + ",-2147483649", std::nullopt, 0}),
    table_case::name);

// A source file that cannot be opened ends the download there: no pause after it and no
// later table.
class DownloadMissingFile : public Download, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DownloadMissingFile, stops_at_missing_file) {
    const std::size_t missing = GetParam();
    writeValid();
    fs::remove(file(missing));
    startDaemon();
    download();
    stopDaemon();

    std::vector<std::string> out;
    std::vector<Bytes> sent;
    // The pause comes before the next file is opened. With sc missing only the 100 remains; with
    // calTrg missing all three pauses of 10000 still happen.
    std::vector<long> sleeps{100};
    for (std::size_t i = 0; i < missing; ++i) {
        out.push_back(successLine(i, kSizes[i]));
        sent.push_back(kValid[i]);
        sleeps.push_back(10000);
    }
    EXPECT_EQ(lastDownloadLines(), out);
    EXPECT_EQ(written(board.transfers()), sent);
    EXPECT_EQ(board.sleeps(), sleeps);
    EXPECT_EQ(board.err(), "Failed to open " + std::string(kNames[missing]) + ".csv for reading\n");
}

// Range leaves out its end value, so the cases are tables 0 to 3.
INSTANTIATE_TEST_SUITE_P(Download, DownloadMissingFile, ::testing::Range<std::size_t>(0, kTableCount),
                         [](const auto& info) { return std::string(kNames[info.param]); });

// A write the MSP does not take whole is reported for that table; the rest goes on.
struct BusFailure {
    const char* name;
    std::size_t table;
    // What the write call returns: -1 for a failure, otherwise a byte count below the table's
    // size.
    long result;
};

class DownloadBusFailure : public Download, public ::testing::WithParamInterface<BusFailure> {};

TEST_P(DownloadBusFailure, reports_table_and_goes_on) {
    const BusFailure& c = GetParam();
    writeValid();
    // Answers are used in order, so each table before the failing one needs a full one. For ph the
    // queue is 234, 234, 0; calTrg then finds it empty and is taken whole.
    for (std::size_t i = 0; i < c.table; ++i)
        board.queueWrite(static_cast<long>(kSizes[i]));
    board.queueWrite(c.result);
    startDaemon();
    download();
    stopDaemon();

    std::vector<std::string> out;
    for (std::size_t i = 0; i < kTableCount; ++i)
        if (i != c.table)
            out.push_back(successLine(i, kSizes[i]));
    EXPECT_EQ(lastDownloadLines(), out);
    EXPECT_EQ(board.err(), std::string(kNames[c.table]) + " I2C write error\n");
    // Compares the sizes asked for, not the bytes moved: one attempt for each table, with no retry
    // of the failed one.
    EXPECT_EQ(asked(board.transfers(), 'W'), std::vector<std::size_t>(std::begin(kSizes), std::end(kSizes)));
    EXPECT_EQ(board.sleeps(), kAllPauses);
}

INSTANTIATE_TEST_SUITE_P(Download, DownloadBusFailure,
                         ::testing::Values(BusFailure{"sc_not_acknowledged", 0, -1}, BusFailure{"sc_short", 0, 233},
                                           BusFailure{"ph_nothing_taken", 2, 0}, BusFailure{"calTrg_short", 3, 35}),
                         table_case::name);

// Files of tens of megabytes are read without being held, up to the daemon's cap of 8 MiB
// a file: the outcome is that of the same table in a file that ends at the cap, and the
// daemon goes on serving.
constexpr std::size_t kHugeBytes = 50u << 20;
// Must equal the daemon's own cap, because the expected field count is worked out from it.
constexpr std::size_t kReadCap = 8u << 20;

struct Huge {
    const char* name;
    std::string chunk;          // repeated until the file holds kHugeBytes
    std::optional<Bytes> sent;  // of sc; nullopt: refused
    std::size_t loaded;
};

class DownloadHugeFile : public Download, public ::testing::WithParamInterface<Huge> {};

TEST_P(DownloadHugeFile, outcome_unchanged_and_daemon_goes_on) {
    const Huge& c = GetParam();
    writeValid();
    {
        // The enclosing block closes the stream before the daemon starts; otherwise the end of the
        // file could still sit in the buffer.
        std::ofstream out(file(0), std::ios::binary | std::ios::trunc);
        std::string block;
        while (block.size() < (1u << 20))
            block += c.chunk;
        // Writes whole blocks, so no chunk is cut and the file may end slightly past kHugeBytes.
        // The 10-byte chunk makes blocks of 1048580 bytes, and 50 of them give 52429000.
        for (std::size_t done = 0; done < kHugeBytes; done += block.size())
            out << block;
        ASSERT_TRUE(out.good());
    }
    startDaemon();
    download(120000);
    // The download only writes to the bus, so this answer is left for the heartbeat's read.
    board.queueRead(ramp(80));
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();

    std::vector<std::string> out;
    if (c.sent)
        out.push_back(successLine(0, c.loaded));
    for (std::size_t i = 1; i < kTableCount; ++i)
        out.push_back(successLine(i, kSizes[i]));
    const std::vector<std::string> after = linesAfter(board.out(), kConfirmed);
    // Guards the iterator arithmetic on the next line, which would run past the end if lines were
    // missing. Only the head is compared, as the heartbeat prints more after it.
    ASSERT_GE(after.size(), out.size());
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + static_cast<long>(out.size())), out);
    std::vector<Bytes> sent;
    if (c.sent)
        sent.push_back(*c.sent);
    sent.insert(sent.end(), std::begin(kValid) + 1, std::end(kValid));
    sent.push_back(Bytes(20, 0));  // the heartbeat's settings frame
    EXPECT_EQ(written(board.transfers()), sent);
    // The warning belongs to the heartbeat, for which this test writes no sets.csv.
    EXPECT_EQ(board.err(), (c.sent ? "" : tooFewLine(0)) + "Warning: sets.csv not found, using default values\n");
    EXPECT_EQ(count(board.out(), dumpLine(ramp(80))), 1u);
}

// Digits without a comma are a single field, too few for sc. The second case counts 8388608 / 4 =
// 2097152 fields and sends the first 234.
INSTANTIATE_TEST_SUITE_P(Download, DownloadHugeFile,
                         ::testing::Values(Huge{"one_endless_field", "1234567890", std::nullopt, 0},
                                           // "100," is 4 bytes: the cap holds kReadCap / 4 fields.
                                           Huge{"many_valid_values", "100,", Bytes(234, 100), kReadCap / 4}),
                         table_case::name);

// Both edges must be pending before one wait returns, or the lines would be served in separate
// passes and their order would prove nothing.
TEST_F(Download, read_back_runs_before_download_when_both_wait_in_one_pass) {
    writeValid();
    board.queueRead(ramp(234, 1));
    board.queueRead(ramp(234, 2));
    board.queueRead(ramp(72, 3));
    // The pulse's sleep holds the daemon inside a pass; edges queued from this hook are
    // both pending when the next wait begins, so that wait reports lines 22 and 27 together.
    std::atomic<bool> queued{false};
    board.onSleep = [&](long us) {
        // Only the pulse sleeps for 2000000. The exchange returns the old value, so the edges are
        // queued once even if another pulse follows.
        if (us == 2'000'000 && !queued.exchange(true)) {
            // The download's edge is raised first, so serving the lines in order of arrival would
            // fail the checks below.
            board.edge(kDownloadLine);
            board.edge(kReadBackLine);
        }
    };
    // Written before the start, so that the first pass already makes the pulse and runs the hook.
    spit(ramdisk("gpio17.txt"), "");
    startDaemon();  // the first pass ends with the pulse
    // Seven transfers are the three reads of the read-back and the four writes of the download.
    ASSERT_TRUE(board.waitFor([&] { return board.transferCountLocked(0) >= 7; }));
    ASSERT_TRUE(board.settle());
    stopDaemon();

    EXPECT_TRUE(queued);
    // The download's calls follow the read-back's with no poll between them, which shows that one
    // wait reported both lines.
    EXPECT_EQ(passCalls(board.calls(), eventRead(22)),
              (std::vector<std::string>{eventRead(22), sleepFor(100), getValues(22), busRead(234), sleepFor(3000),
                                        busRead(234), sleepFor(3000), busRead(72), eventRead(27), sleepFor(100),
                                        getValues(27), busWrite(234), sleepFor(10000), busWrite(234), sleepFor(10000),
                                        busWrite(72), sleepFor(10000), busWrite(36)}));
    // Starts at the pulse's line, because kConfirmed is printed only after the read-back's output.
    EXPECT_EQ(linesAfter(board.out(), "GPIO17 HIGH"),
              (std::vector<std::string>{
                  "GPIO22 rising edge detected → ACTION C", "GPIO22 confirmed HIGH, proceeding with I2C",
                  dumpLine(ramp(234, 1)), dumpLine(ramp(234, 2)), dumpLine(ramp(72, 3)),
                  "GPIO27 rising edge detected → WRITE CalFiles to I2C", kConfirmed, successLine(0, 234),
                  successLine(1, 234), successLine(2, 72), successLine(3, 36)}));
    EXPECT_EQ(slurp(ramdisk("ph.csv")), csvLine(ramp(72, 3)));
}

}  // namespace
}  // namespace e2e
