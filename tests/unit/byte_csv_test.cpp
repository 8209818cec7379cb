// Byte-list CSV writer and readers against real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <filesystem>
#include <sstream>
#include <vector>

#include "exchange/byte_csv.h"
#include "exchange/exchange_file.h"
#include "test_dir.h"
#include "vadok.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Gives a test its own folder, removed with its contents afterwards, so files, links and FIFOs
// made through path() cannot reach another test.
class ByteCsv : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTestDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

// ---- writeByteCsv

TEST_F(ByteCsv, writer_writes_values_comma_separated_with_final_newline) {
    struct Case {
        Bytes bytes;
        std::string expected;
    };
    const Case cases[] = {
        {{0, 10, 255}, "0,10,255\n"},
        {{7}, "7\n"},
        {Bytes(80, 0),
         [] {
             // 79 times "0," and a closing "0\n": the separator stands between values, and the
             // newline takes the place of the last comma.
             std::string s;
             for (int i = 0; i < 80; ++i)
                 s += i < 79 ? "0," : "0\n";
             return s;
         }()},
        {{9, 10, 99, 100, 199, 200, 254}, "9,10,99,100,199,200,254\n"},
    };
    // The cases share one file, so the fourth also has to replace the 160 characters the third
    // left there.
    for (const Case& c : cases) {
        const std::string file = path("out.csv");
        EXPECT_EQ(writeByteCsv(file.c_str(), c.bytes.data(), c.bytes.size()), CsvWriteResult::Ok);
        EXPECT_EQ(slurp(file), c.expected);
    }
    // Checks the table rather than the writer: 79 pairs "0," and one "0\n" make 80 * 2 = 160
    // characters.
    EXPECT_EQ(cases[2].expected.size(), 160u);
}

// The new content is 4 characters; without truncation, 996 of the old "x" would follow it and a
// reader would meet them as a second line.
TEST_F(ByteCsv, writer_truncates_longer_existing_file) {
    const std::string file = path("status.csv");
    spit(file, std::string(1000, 'x'));
    const unsigned char bytes[] = {1, 2};
    EXPECT_EQ(writeByteCsv(file.c_str(), bytes, 2), CsvWriteResult::Ok);
    EXPECT_EQ(slurp(file), "1,2\n");
}

TEST_F(ByteCsv, writer_in_missing_directory_is_open_failure) {
    const unsigned char bytes[] = {1};
    EXPECT_EQ(writeByteCsv(path("absent/status.csv").c_str(), bytes, 1), CsvWriteResult::OpenFailed);
    // The failure must also leave nothing behind: the writer does not create the folder it was
    // pointed into.
    EXPECT_FALSE(fs::exists(path("absent")));
}

TEST_F(ByteCsv, writer_refuses_symlink_and_leaves_its_target_untouched) {
    const std::string target = path("target");
    const std::string link = path("status.csv");
    spit(target, "keep");
    fs::create_symlink(target, link);
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_EQ(writeByteCsv(link.c_str(), bytes, 3), CsvWriteResult::OpenFailed);
    EXPECT_EQ(slurp(target), "keep");
    // The link itself must survive too: replacing it with a regular file would leave the target's
    // "keep" intact and still be wrong.
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(ByteCsv, writer_refuses_anything_but_a_regular_file) {
    const std::string dirPath = path("status.csv");
    fs::create_directory(dirPath);
    const std::string fifo = path("fifo.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string linkToDevice = path("device.csv");
    fs::create_symlink("/dev/null", linkToDevice);
    const unsigned char bytes[] = {1, 2, 3};
    // The FIFO has no reader, so a plain blocking open for writing would hang here instead of
    // returning. /dev/full accepts an open and fails the write, so OpenFailed, not WriteFailed,
    // shows that the refusal comes before any data is written. It is passed directly because
    // device.csv could be refused merely for being a link.
    for (const std::string& target : {dirPath, fifo, linkToDevice, std::string("/dev/full")})
        EXPECT_EQ(writeByteCsv(target.c_str(), bytes, 3), CsvWriteResult::OpenFailed) << target;
}

TEST_F(ByteCsv, writer_rewrites_the_file_in_place) {
    // A front end may watch the file with inotify: the inode stays.
    const std::string file = path("status.csv");
    const unsigned char first[] = {1, 2, 3, 4}, second[] = {9};
    ASSERT_EQ(writeByteCsv(file.c_str(), first, 4), CsvWriteResult::Ok);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(writeByteCsv(file.c_str(), second, 1), CsvWriteResult::Ok);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Writing a temporary file and renaming it over the old one would pass the content check but
    // change the inode, and a watch on the old inode would see no further writes.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(slurp(file), "9\n");
}

TEST_F(ByteCsv, readers_follow_links_to_regular_files_only) {
    // A front end may keep versions beside the file and link them in.
    spit(path("v1.csv"), "7,8,9\n");
    fs::create_symlink("v1.csv", path("sets.csv"));
    // 0xAA is a value the reader would not leave by itself: a zero found later was written by the
    // call, not left from before.
    std::fill(std::begin(txBuf), std::end(txBuf), 0xAA);
    readSettingsCsv(path("sets.csv").c_str());
    EXPECT_EQ(Bytes(txBuf, txBuf + 3), (Bytes{7, 8, 9}));
    EXPECT_EQ(txBuf[3], 0);

    fs::create_directory(path("dir"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_symlink("dir", path("to_dir.csv"));
    fs::create_symlink("fifo", path("to_fifo.csv"));
    // Outside the folder: never followed, whatever it reaches.
    fs::create_symlink("/dev/zero", path("to_zero.csv"));
    // This reaches the same regular file as the relative link accepted above, so it is the
    // absolute form of the link that gets it refused.
    fs::create_symlink(path("v1.csv"), path("absolute.csv"));
    for (const std::string& target : {path("dir"), path("fifo"), path("to_dir.csv"), path("to_fifo.csv"),
                                      path("to_zero.csv"), path("absolute.csv")}) {
        testing::internal::CaptureStderr();
        std::fill(std::begin(txBuf), std::end(txBuf), 0xAA);
        readSettingsCsv(target.c_str());
        // The warning names sets.csv whatever path was passed, and a refused file gives the same
        // result as a missing one: the warning and a zeroed buffer.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: sets.csv not found, using default values\n")
            << target;
        EXPECT_EQ(Bytes(txBuf, txBuf + 20), Bytes(20, 0)) << target;
    }
}

TEST_F(ByteCsv, writer_reports_a_write_that_does_not_fit) {
    // A file size limit makes the write itself fail, as a full file system would.
    const std::string file = path("status.csv");
    // The size limit and the ignored signal apply to a whole process, so they are set in a child
    // and the other tests keep writing normally.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the parent's exit handlers or flush its
    // copied output buffers. Its exit status carries the verdict: 0 for WriteFailed, 1 for any
    // other result.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The text would be "1,2,3\n", 6 bytes against a limit of 2. SIGXFSZ has to be ignored
        // first: its default action kills the process, whereas ignored it lets write() return an
        // error.
        const rlimit limit{2, 2};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const unsigned char bytes[] = {1, 2, 3};
        ::_exit(writeByteCsv(file.c_str(), bytes, 3) == CsvWriteResult::WriteFailed ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- readSettingsCsv

Bytes settings(std::initializer_list<unsigned char> leading) {
    // Pads the given values with zeros to a full frame, so a comparison also checks the bytes
    // after the last field.
    Bytes b(leading);
    b.resize(kSettingsFrameBytes, 0);
    return b;
}

Bytes currentTxBuf() {
    return Bytes(std::begin(txBuf), std::end(txBuf));
}

// Adds to the folder a txBuf filled with a known pattern and a std::cerr that writes into
// capturedErr, so a test can check both the bytes stored and the warning, or its absence.
class Settings : public ByteCsv {
protected:
    void SetUp() override {
        ByteCsv::SetUp();
        std::fill(std::begin(txBuf), std::end(txBuf), 0xAA);
        oldCerr = std::cerr.rdbuf(capturedErr.rdbuf());
    }
    void TearDown() override {
        // The old buffer goes back before capturedErr is destroyed with the fixture; std::cerr
        // would otherwise keep a dangling pointer. txBuf is shared by the whole program, so it is
        // cleared for later tests as well.
        std::cerr.rdbuf(oldCerr);
        std::fill(std::begin(txBuf), std::end(txBuf), 0);
        ByteCsv::TearDown();
    }
    std::ostringstream capturedErr;
    std::streambuf* oldCerr = nullptr;
};

TEST_F(Settings, first_line_fields_become_low_bytes_rest_zero) {
    struct Case {
        std::string content;
        Bytes expected;
    };
    // Five fields more than the frame holds: 21 to 25 must be dropped without a warning or a write
    // past the end.
    std::string twentyFive;
    for (int i = 1; i <= 25; ++i)
        twentyFive += std::to_string(i) + (i < 25 ? "," : "\n");
    // A number is reduced to its low byte: 300 - 256 = 44, and -1 gives 255. A field without a
    // leading number stores 0 but keeps its place, so in "300,-1,abc,,7" the 7 is still the fifth
    // byte. Text after the digits is ignored ("7x" is 7), and the base is decimal: "0x10" stops at
    // the x and gives 0, "010" gives 10. An empty first line is a line without values, so the
    // whole frame becomes zero.
    const Case cases[] = {
        {"1,2,3", settings({1, 2, 3})},
        {"1,2,3\n", settings({1, 2, 3})},
        {"300,-1,abc,,7", settings({44, 255, 0, 0, 7})},
        {"256,-256,-255", settings({0, 0, 1})},
        {twentyFive, settings({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})},
        {"12\r", settings({12})},
        {"12\r\n13", settings({12})},
        {"\n1,2", settings({})},
        {"5,6\n7,8,9", settings({5, 6})},
        {"1,2,", settings({1, 2})},
        {",9", settings({0, 9})},
        {" \t 5,\t6 ,  7x", settings({5, 6, 7})},
        {"+5,-5", settings({5, 251})},
        {"- 5,+-5,--5,+", settings({})},
        {"0x10,010", settings({0, 10})},
    };
    for (const Case& c : cases) {
        spit(path("sets.csv"), c.content);
        // Refilled for each case, so zeros left by the case before cannot pass for zeros this call
        // wrote.
        std::fill(std::begin(txBuf), std::end(txBuf), 0xAA);
        readSettingsCsv(path("sets.csv").c_str());
        EXPECT_EQ(currentTxBuf(), c.expected) << "content: " << c.content;
    }
    EXPECT_EQ(capturedErr.str(), "");
}

TEST_F(Settings, field_out_of_32_bit_range_stores_zero) {
    struct Case {
        std::string field;
        unsigned char expected;
    };
    // The limit is on the value, not on the number of digits: 5000 leading zeros before a 7 still
    // give 7. In range, the low byte is taken: 2147483647 is 0x7FFFFFFF and gives 255, -2147483647
    // is 0x80000001 and gives 1.
    const Case cases[] = {
        {"2147483647", 255},
        {"2147483648", 0},
        {"-2147483647", 1},
        {"-2147483648", 0},  // in range: low byte of 0x80000000
        {"-2147483649", 0},
        {"4294967297", 0},  // would wrap to 1 without the range check
        {"123456789012345678901234567890", 0},
        {std::string(5000, '0') + "7", 7},
        {"-" + std::string(5000, '0') + "1", 255},
    };
    for (const Case& c : cases) {
        // The 9 on either side shows that a rejected field neither shifts nor stops its
        // neighbours.
        spit(path("sets.csv"), "9," + c.field + ",9");
        readSettingsCsv(path("sets.csv").c_str());
        EXPECT_EQ(currentTxBuf(), settings({9, c.expected, 9})) << "field: " << c.field.substr(0, 40);
    }
}

TEST_F(Settings, missing_file_warns_and_gives_zeros) {
    readSettingsCsv(path("sets.csv").c_str());
    EXPECT_EQ(capturedErr.str(), "Warning: sets.csv not found, using default values\n");
    EXPECT_EQ(currentTxBuf(), settings({}));
}

// Three inputs without values differ: a missing file zeroes the buffer and warns, a lone newline
// zeroes it silently, and an empty file leaves the earlier contents in place.
TEST_F(Settings, empty_file_leaves_buffer_unchanged_without_warning) {
    spit(path("sets.csv"), "");
    readSettingsCsv(path("sets.csv").c_str());
    EXPECT_EQ(currentTxBuf(), Bytes(kSettingsFrameBytes, 0xAA));
    EXPECT_EQ(capturedErr.str(), "");
}

// ---- readByteCsv

struct CalCase {
    std::string content;
    // The most values to return; fields beyond it are still counted.
    std::size_t keep;
    Bytes expected;
    // The number of fields in the input, including those not kept, so it can exceed
    // expected.size().
    std::size_t fields;
};

TEST(ReadByteCsv, calibration_fields_are_comma_separated_newlines_are_ordinary) {
    // Unlike the settings reader, this one does not stop at the first line. In "12\n34" the
    // newline merely ends the number, so it is one field worth 12; in "1,\n2" it is leading white
    // space before the 2. A comma at the very end opens no further field: "1,2," counts 2.
    const CalCase cases[] = {
        {"12,34,56\n", 10, {12, 34, 56}, 3},
        {"12,34,56", 10, {12, 34, 56}, 3},
        {"12\n34", 10, {12}, 1},
        {"1,2,", 10, {1, 2}, 2},
        {"", 10, {}, 0},
        {"1,\n2", 10, {1, 2}, 2},
        {"1,\n2,\n", 10, {1, 2}, 3},  // the final "\n" is a field that does not convert
        {"300,-1,256", 10, {44, 255, 0}, 3},
        {" 7 , 8", 10, {7, 8}, 2},
    };
    for (const CalCase& c : cases) {
        MemFile in(c.content);
        // Starts at a wrong value, so the empty input has to set it to 0 itself.
        std::size_t fields = 99;
        EXPECT_EQ(readByteCsv(in.fd, c.keep, fields), c.expected) << "content: " << c.content;
        EXPECT_EQ(fields, c.fields) << "content: " << c.content;
    }
}

// A settings field that does not convert becomes 0 and reading goes on; here it ends the kept
// values, so no later value moves into its place. "1,2,x,4,5" keeps 1 and 2, drops 4 and 5, and
// still counts 5. An empty or out-of-range field counts as bad too.
TEST(ReadByteCsv, calibration_bad_field_stops_keeping_but_is_counted) {
    const CalCase cases[] = {
        {"1,2,x,4,5", 10, {1, 2}, 5},    {"1,,3", 10, {1}, 3}, {"abc", 10, {}, 1},
        {"1,2,3,x", 3, {1, 2, 3}, 4},  // bad field after the kept ones does not matter
        {"1,99999999999,3", 10, {1}, 3},
    };
    for (const CalCase& c : cases) {
        MemFile in(c.content);
        std::size_t fields = 0;
        EXPECT_EQ(readByteCsv(in.fd, c.keep, fields), c.expected) << "content: " << c.content;
        EXPECT_EQ(fields, c.fields) << "content: " << c.content;
    }
}

TEST(ReadByteCsv, calibration_keeps_at_most_keep_values_and_counts_all) {
    std::string content;
    Bytes expected;
    for (int i = 0; i < 240; ++i) {
        content += std::to_string(i) + (i < 239 ? "," : "\n");
        // 0 to 233 are kept and the last six values only counted; all are below 256, so no value
        // wraps.
        if (i < 234)
            expected.push_back(static_cast<unsigned char>(i));
    }
    MemFile in(content);
    std::size_t fields = 0;
    EXPECT_EQ(readByteCsv(in.fd, 234, fields), expected);
    EXPECT_EQ(fields, 240u);
}

// The readers stop at kMaxExchangeFileBytes: what lies beyond is as if the file ended there.
TEST(ByteCsvReaders, nothing_beyond_the_cap_is_read) {
    // The spaces are skipped as leading white space and leave room for two bytes under the cap:
    // "12" is read, while the comma and "34" fall outside, so one field remains.
    const std::string before(kMaxExchangeFileBytes - 2, ' ');
    {
        MemFile in(before + "12,34");
        std::size_t fields = 0;
        EXPECT_EQ(readByteCsv(in.fd, 234, fields), Bytes{12});
        EXPECT_EQ(fields, 1u);
    }
    {
        // Filled with 9 so that the zeros after 56 prove a full rewrite; a 78 in the second byte
        // would show reading past the cap.
        std::fill(std::begin(txBuf), std::end(txBuf), 9);
        MemFile in(before + "56,78\n");
        readSettingsFrom(in.fd);
        Bytes expected(20, 0);
        expected[0] = 56;
        EXPECT_EQ(Bytes(std::begin(txBuf), std::end(txBuf)), expected);
    }
}

TEST(ReadByteCsv, calibration_huge_inputs_give_correct_results) {
    {
        // One 8 MB field: leading zeros then 42, never held whole.
        std::string digits(8'000'000, '0');  // NOLINT(bugprone-string-constructor): meant to be huge
        digits += "42,5";
        MemFile in(digits);
        std::size_t fields = 0;
        EXPECT_EQ(readByteCsv(in.fd, 234, fields), (Bytes{42, 5}));
        EXPECT_EQ(fields, 2u);
    }
    {
        // The text ends in a comma, which opens no field, so the count is exactly 1,000,000
        // although 36 values are kept.
        std::string many;
        for (int i = 0; i < 1'000'000; ++i)
            many += "7,";
        MemFile in(many);
        std::size_t fields = 0;
        EXPECT_EQ(readByteCsv(in.fd, 36, fields), Bytes(36, 7));
        EXPECT_EQ(fields, 1'000'000u);
    }
    {
        // One number far out of range: nothing is kept, and it counts as a single field even if
        // the cap cuts it short.
        MemFile in(std::string(20'000'000, '9'));  // NOLINT(bugprone-string-constructor): meant to be huge
        std::size_t fields = 0;
        EXPECT_EQ(readByteCsv(in.fd, 234, fields), Bytes{});
        EXPECT_EQ(fields, 1u);
    }
}
