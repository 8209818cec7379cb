// Process scan of the single-instance guard over a fixture laid out like /proc.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "daemon/guard.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class Guard : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTestDir();
        ASSERT_FALSE(dir.empty());
        oldCout = std::cout.rdbuf(captured.rdbuf());
    }
    void TearDown() override {
        std::cout.rdbuf(oldCout);
        fs::remove_all(dir);
    }
    void process(const std::string& entry, const std::string& cmdline) {
        fs::create_directory(dir + "/" + entry);
        spit(dir + "/" + entry + "/cmdline", cmdline);
    }
    std::vector<std::string> printedLines() const {
        std::vector<std::string> lines;
        std::istringstream in(captured.str());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    std::string dir;
    std::ostringstream captured;
    std::streambuf* oldCout = nullptr;
};

TEST_F(Guard, counts_only_numeric_entries_whose_first_word_base_name_matches) {
    struct Entry {
        const char* name;
        std::string cmdline;
    };
    const Entry entries[] = {
        {"1", "vadok\0"s},                // counts
        {"2", "./vadok\0"s},              // counts
        {"3", "/usr/sbin/vadok\0-x\0"s},  // counts
        {"4", "VADOK\0"s},                // case differs
        {"5", "vadokd\0"s},               // prefix only
        {"6", "vadok.sh\0"s},             // prefix only
        {"7", "vadok --flag\0"s},         // blank is not a separator
        {"8", "less\0vadok\0"s},          // later word
        {"9", ""s},                       // kernel thread
        {"10", "dir/\0"s},                // empty after the last slash
        {"11", "/bin/vadok\nx\0"s},       // counts: read up to the newline
        {"12", "a\n/vadok\0"s},           // only "a" is read
        {"16abc", "vadok\0"s},            // counts as pid 16, path taken as listed
        {"+15", "vadok\0"s},              // counts as pid 15, path taken as listed
        {"0", "vadok\0"s},                // not a process id
        {"-3", "vadok\0"s},               // not a process id
        {"self", "vadok\0"s},             // non-numeric
        {"acpi", "vadok\0"s},             // non-numeric
    };
    for (const Entry& e : entries)
        process(e.name, e.cmdline);
    fs::create_directory(dir + "/13");   // no cmdline at all
    spit(dir + "/cmdline", "vadok\0"s);  // reachable only as "." + "/cmdline"

    EXPECT_EQ(countProcsIn(dir, "vadok"), 6);
    EXPECT_EQ(printedLines(), (std::vector<std::string>{"pid=1", "pid=11", "pid=15", "pid=16", "pid=2", "pid=3"}));
}

TEST_F(Guard, on_unopenable_directory_counts_zero_silently) {
    spit(dir + "/no-dir-file", "vadok\0"s);
    EXPECT_EQ(countProcsIn(dir + "/absent", "vadok"), 0);
    EXPECT_EQ(countProcsIn(dir + "/no-dir-file", "vadok"), 0);
    EXPECT_EQ(captured.str(), "");
}

TEST_F(Guard, counts_own_process_in_proc) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string name = fs::path(self).filename().string();
    EXPECT_GE(getProcCntByName(name), 1);
    const std::string own = "pid=" + std::to_string(::getpid());
    const std::vector<std::string> lines = printedLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), own), lines.end());
}

}  // namespace
