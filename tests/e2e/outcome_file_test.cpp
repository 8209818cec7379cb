// The outcome file in the ramdisk: the run, and how the last read-back, download and pulse
// ended; and the counters under /run/vadok.
#include "eventually.h"
#include "exchange_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace e2e {
namespace {

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

// Each line's fields by its first word.
std::map<std::string, std::vector<std::string>> records(const std::string& text) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line : lines(text)) {
        const std::vector<std::string> fields = fieldsOf(line);
        out[fields[0]] = fields;
    }
    return out;
}

bool allOf(const std::string& s, const char* chars) {
    return !s.empty() && s.find_first_not_of(chars) == std::string::npos;
}

// Seconds with milliseconds, or 0 for none.
bool isTime(const std::string& s, bool zeroAllowed) {
    const std::size_t dot = s.find('.');
    if (s == "0")
        return zeroAllowed;
    return dot != std::string::npos && allOf(s.substr(0, dot), "0123456789") && s.size() - dot == 4 &&
           allOf(s.substr(dot + 1), "0123456789");
}

// One exchange's line: its kind, a sequence number, a time, and name=outcome fields of these tables.
bool isExchangeLine(const std::string& line, const std::string& kind, const std::vector<std::string>& tables) {
    const std::vector<std::string> f = fieldsOf(line);
    if (f.size() < 3 || f[0] != kind || !allOf(f[1], "0123456789") || !isTime(f[2], true))
        return false;
    for (std::size_t i = 3; i < f.size(); ++i) {
        const std::size_t eq = f[i].find('=');
        if (eq == std::string::npos || std::find(tables.begin(), tables.end(), f[i].substr(0, eq)) == tables.end() ||
            !allOf(f[i].substr(eq + 1), "abcdefghijklmnopqrstuvwxyz0123456789 "))
            return false;
    }
    return true;
}

// The whole file as the daemon writes it; anything else a reader sees is a torn file.
bool isWholeFile(const std::string& text) {
    if (text.empty() || text.back() != '\n')
        return false;
    const std::vector<std::string> l = lines(text);
    if (l.size() != 4)
        return false;
    const std::vector<std::string> run = fieldsOf(l[0]);
    return run.size() == 4 && run[0] == "run" && !run[1].empty() && isTime(run[2], false) && run[3].size() == 32 &&
           allOf(run[3], "0123456789abcdef") && isExchangeLine(l[1], "readback", {"sc", "lc", "ph"}) &&
           isExchangeLine(l[2], "download", {"sc", "lc", "ph", "calTrg"}) && isExchangeLine(l[3], "pulse", {});
}

// The outcome fields of one record, after its kind, sequence number and end time.
std::vector<std::string> tablesOf(const std::vector<std::string>& record) {
    return std::vector<std::string>(record.begin() + 3, record.end());
}

// Reads the outcome file about 1,000 times a second until stopped, keeping every distinct
// text it saw and any it found torn. Each time the read-back's number moves, it reads the
// three read-back files at once and keeps them with that number.
class Poller {
public:
    explicit Poller(std::string dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
    ~Poller() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long reads() const { return reads_; }
    // The read-back number it last saw, once it has read the files that go with it.
    long readBackSeen() const { return readBackSeen_; }
    const std::vector<std::string>& torn() const { return torn_; }
    // The read-back files as found the moment the given sequence number first showed.
    const std::map<std::string, std::vector<std::string>>& readBackFiles() const { return files_; }

private:
    void run() {
        std::string lastSeq = "0";
        while (!done_) {
            // The file stands from the daemon's start on: even an empty one is torn.
            const std::string text = helpers::slurp(dir_ + "/outcomes.csv");
            {
                ++reads_;
                if (!isWholeFile(text)) {
                    torn_.push_back(text);
                } else {
                    const std::string seq = records(text)["readback"][1];
                    if (seq != lastSeq) {
                        lastSeq = seq;
                        for (const char* name : {"sc.csv", "lc.csv", "ph.csv"})
                            files_[seq].push_back(helpers::slurp(dir_ + "/" + name));
                        readBackSeen_ = std::stol(seq);
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::string dir_;
    std::atomic<bool> done_{false};
    std::atomic<long> reads_{0};
    std::atomic<long> readBackSeen_{0};
    std::vector<std::string> torn_;
    std::map<std::string, std::vector<std::string>> files_;
    std::thread thread_;
};

class OutcomeFileTest : public BoardTest {
protected:
    std::string outcomes() { return slurp(ramdisk("outcomes.csv")); }
    std::map<std::string, std::vector<std::string>> current() { return records(outcomes()); }

    void writeValidTables() {
        spit(calFile("sc.csv"), joined(numbersOf(ramp(234, 1))) + "\n");
        spit(calFile("lc.csv"), joined(numbersOf(ramp(234, 2))) + "\n");
        spit(calFile("ph.csv"), joined(numbersOf(ramp(72, 3))) + "\n");
        spit(calFile("calTrg.csv"), joined(numbersOf(ramp(36, 4))) + "\n");
    }
};

TEST_F(OutcomeFileTest, start_writes_the_run_and_empty_records) {
    startDaemon();
    const std::string text = outcomes();
    stopDaemon();

    EXPECT_TRUE(isWholeFile(text)) << text;
    const auto rec = records(text);
    EXPECT_EQ(rec.at("readback"), (std::vector<std::string>{"readback", "0", "0"}));
    EXPECT_EQ(rec.at("download"), (std::vector<std::string>{"download", "0", "0"}));
    EXPECT_EQ(rec.at("pulse"), (std::vector<std::string>{"pulse", "0", "0"}));
    struct stat st = {};
    ASSERT_EQ(::stat(ramdisk("outcomes.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(exists(ramdisk(".outcomes.csv.new")));
    EXPECT_EQ(board.err(), "");
}

TEST_F(OutcomeFileTest, restart_gives_a_new_run_id_and_the_same_version) {
    startDaemon();
    const auto first = current().at("run");
    stopDaemon();
    const int second = board.start();
    ASSERT_TRUE(board.settle(second));
    const auto again = current().at("run");
    EXPECT_EQ(board.stop(second), 0);

    EXPECT_EQ(again[1], first[1]);
    EXPECT_NE(again[3], first[3]);
    EXPECT_LE(std::stod(first[2]), std::stod(again[2]));
}

// Downloads one after another in one run, each with its files and bus answers, and the
// outcomes the file then names; a reader polls the file all the while.
struct DownloadCase {
    const char* what;
    std::function<void(sim::Board&)> arrange;  // after all four files were made valid
    std::vector<std::string> tables;
};

TEST_F(OutcomeFileTest, each_download_names_the_outcome_of_every_table) {
    const std::vector<std::string> allSent{"sc=sent 234 values", "lc=sent 234 values", "ph=sent 72 values",
                                           "calTrg=sent 36 values"};
    const std::vector<DownloadCase> cases = {
        {"all four valid", [](sim::Board&) {}, allSent},
        {"lc one value short",
         [](sim::Board& b) { spit(b.calDir() + "/lc.csv", joined(numbersOf(ramp(233, 2))) + "\n"); },
         {"sc=sent 234 values", "lc=refused too few values", "ph=sent 72 values", "calTrg=sent 36 values"}},
        {"a letter in ph",
         [](sim::Board& b) { spit(b.calDir() + "/ph.csv", "1,2,x3," + joined(numbersOf(ramp(69, 3))) + "\n"); },
         {"sc=sent 234 values", "lc=sent 234 values", "ph=refused bad value", "calTrg=sent 36 values"}},
        {"a bus error on sc",
         [](sim::Board& b) { b.queueWrite(-1); },
         {"sc=bus error", "lc=sent 234 values", "ph=sent 72 values", "calTrg=sent 36 values"}},
        {"calTrg missing",
         [](sim::Board& b) { ::unlink((b.calDir() + "/calTrg.csv").c_str()); },
         {"sc=sent 234 values", "lc=sent 234 values", "ph=sent 72 values", "calTrg=missing"}},
        {"ph missing",
         [](sim::Board& b) { ::unlink((b.calDir() + "/ph.csv").c_str()); },
         {"sc=sent 234 values", "lc=sent 234 values", "ph=missing", "calTrg=not tried"}},
        {"ph a folder",
         [](sim::Board& b) {
             ::unlink((b.calDir() + "/ph.csv").c_str());
             ::mkdir((b.calDir() + "/ph.csv").c_str(), 0755);
         },
         {"sc=sent 234 values", "lc=sent 234 values", "ph=could not be opened", "calTrg=not tried"}},
    };
    startDaemon();
    Poller poller(board.ramdisk());
    unsigned long seq = 0;
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.what);
        ::rmdir(calFile("ph.csv").c_str());
        writeValidTables();
        c.arrange(board);
        edgeAndSettle(kDownloadLine);
        const auto download = current().at("download");
        EXPECT_EQ(download[1], std::to_string(++seq));
        EXPECT_EQ(tablesOf(download), c.tables);
    }
    poller.stop();
    stopDaemon();

    EXPECT_GT(poller.reads(), 0);
    EXPECT_EQ(poller.torn(), std::vector<std::string>{});
}

TEST_F(OutcomeFileTest, read_back_number_moves_once_its_three_files_are_written) {
    startDaemon();
    Poller poller(board.ramdisk());
    const Bytes first[] = {ramp(234, 5), ramp(234, 6), ramp(72, 7)};
    const Bytes second[] = {ramp(234, 50), ramp(234, 60), ramp(72, 70)};
    for (const Bytes& table : first)
        board.queueRead(table);
    edgeAndSettle(kReadBackLine);
    const auto one = current().at("readback");
    // The next read-back rewrites the files: the reader must have looked at them first.
    EXPECT_TRUE(helpers::eventually([&] { return poller.readBackSeen() == 1; }, 5000));
    // The second read-back's lc read finds no answer: the file is written with what calBuf held.
    board.queueRead(second[0]);
    board.queueReadError();
    board.queueRead(second[2]);
    edgeAndSettle(kReadBackLine);
    const auto two = current().at("readback");
    EXPECT_TRUE(helpers::eventually([&] { return poller.readBackSeen() == 2; }, 5000));
    poller.stop();
    stopDaemon();

    EXPECT_EQ(one[1], "1");
    EXPECT_EQ(tablesOf(one), (std::vector<std::string>{"sc=written", "lc=written", "ph=written"}));
    EXPECT_EQ(two[1], "2");
    EXPECT_EQ(tablesOf(two), (std::vector<std::string>{"sc=written", "lc=bus error", "ph=written"}));
    EXPECT_LE(std::stod(one[2]), std::stod(two[2]));
    const auto& seen = poller.readBackFiles();
    ASSERT_EQ(seen.count("1"), 1u);
    EXPECT_EQ(seen.at("1"), (std::vector<std::string>{csvLine(first[0]), csvLine(first[1]), csvLine(first[2])}));
    ASSERT_EQ(seen.count("2"), 1u);
    EXPECT_EQ(seen.at("2")[0], csvLine(second[0]));
    EXPECT_EQ(seen.at("2")[2], csvLine(second[2]));
    EXPECT_EQ(poller.torn(), std::vector<std::string>{});
}

// Quick read-backs (the MSP does not answer), each rewriting the file, under the reader.
TEST_F(OutcomeFileTest, reader_never_sees_the_file_torn) {
    // At least this many rewrites, and on until the reader has looked 1,000 times (a second).
    constexpr int kReadBacks = 300;
    constexpr long kReads = 1000;
    constexpr int kMostReadBacks = 100000;
    startDaemon();
    Poller poller(board.ramdisk());
    int done = 0;
    while (done < kMostReadBacks && (done < kReadBacks || poller.reads() < kReads)) {
        edgeAndSettle(kReadBackLine);
        ++done;
    }
    poller.stop();
    stopDaemon();

    EXPECT_EQ(current().at("readback")[1], std::to_string(done));
    EXPECT_GE(poller.reads(), kReads);
    EXPECT_EQ(poller.torn(), std::vector<std::string>{});
}

TEST_F(OutcomeFileTest, pulse_is_recorded_after_the_line_falls) {
    startDaemon();
    const std::string before = outcomes();
    spit(ramdisk("gpio17.txt"), "");
    edgeAndSettle(kHeartbeatLine);
    const auto pulse = current().at("pulse");
    stopDaemon();

    EXPECT_EQ(records(before).at("pulse")[1], "0");
    EXPECT_EQ(pulse[1], "1");
    EXPECT_EQ(pulse.size(), 3u);
    EXPECT_EQ(board.level(kPulseLine), 0);
}

TEST_F(OutcomeFileTest, failed_write_is_one_warning_and_the_exchange_stands) {
    // A folder at the temporary name: it can be neither removed nor opened.
    ASSERT_EQ(::mkdir(ramdisk(".outcomes.csv.new").c_str(), 0755), 0);
    startDaemon();
    const Bytes tables[] = {ramp(234, 8), ramp(234, 9), ramp(72, 10)};
    for (const Bytes& table : tables)
        board.queueRead(table);
    edgeAndSettle(kReadBackLine);
    stopDaemon();

    const std::string warning = "Warning: outcomes.csv not written: unlink: Is a directory\n";
    EXPECT_EQ(board.err(), warning + warning);
    EXPECT_FALSE(exists(ramdisk("outcomes.csv")));
    EXPECT_EQ(slurp(ramdisk("sc.csv")), csvLine(tables[0]));
    EXPECT_EQ(slurp(ramdisk("ph.csv")), csvLine(tables[2]));
}

// ---- the counters ----

std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const std::string& line : lines(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t blank = line.rfind(' ');
        out[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return out;
}

// The counters file of a daemon started with its folder, read once the daemon stopped.
class CountersTest : public OutcomeFileTest {
protected:
    std::string run;

    void startCounted() {
        run = board.dir() + "/run-vadok";
        ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
        sim::StartOptions options;
        options.runDir = run;
        startDaemon(options);
    }
    std::string counters() { return slurp(run + "/vadok.prom"); }
};

void expectSamples(const std::map<std::string, std::string>& values,
                   const std::map<std::string, std::string>& expected) {
    for (const auto& [name, value] : expected)
        EXPECT_EQ(values.count(name) ? values.at(name) : "absent", value) << name;
}

TEST_F(CountersTest, counters_equal_the_events_of_a_scripted_run) {
    startCounted();
    // Three heartbeats without sets.csv: the first answered, the second with no status
    // frame, the third with its settings frame refused; a fourth with sets.csv.
    board.queueRead(ramp(80));
    edgeAndSettle(kHeartbeatLine);
    edgeAndSettle(kHeartbeatLine);
    board.queueRead(ramp(80));
    board.queueWrite(-1);
    edgeAndSettle(kHeartbeatLine);
    // Two glitches on 22, one on 27, then a read-back whose ph gets no answer, two downloads
    // with one refused table each, the first also with its sc write refused, and a pulse.
    edgeAndSettle(kReadBackLine, 0);
    edgeAndSettle(kReadBackLine, 0);
    edgeAndSettle(kDownloadLine, 0);
    board.queueRead(ramp(234, 5));
    board.queueRead(ramp(234, 6));
    edgeAndSettle(kReadBackLine);
    writeValidTables();
    spit(calFile("lc.csv"), "1,2,3\n");
    board.queueWrite(-1);
    edgeAndSettle(kDownloadLine);
    edgeAndSettle(kDownloadLine);
    spit(ramdisk("gpio17.txt"), "");
    spit(ramdisk("sets.csv"), "1,2,3\n");
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();

    const std::string text = counters();
    const auto values = samples(text);
    expectSamples(values, {
                              {"vadok_heartbeats_total", "4"},
                              {"vadok_status_read_failures_total", "2"},
                              {"vadok_settings_write_failures_total", "1"},
                              {"vadok_default_settings_total", "3"},
                              {"vadok_glitches_total{line=\"27\"}", "1"},
                              {"vadok_glitches_total{line=\"22\"}", "2"},
                              {"vadok_pulses_total", "1"},
                              {"vadok_pulse_request_failures_total", "0"},
                              {"vadok_read_backs_total", "1"},
                              {"vadok_downloads_total", "2"},
                              {"vadok_refused_tables_total", "2"},
                              {"vadok_bus_failures_total{exchange=\"heartbeat\"}", "3"},
                              {"vadok_bus_failures_total{exchange=\"readback\"}", "1"},
                              {"vadok_bus_failures_total{exchange=\"download\"}", "1"},
                          });
    const auto outcome = current();
    const auto run0 = outcome.at("run");
    EXPECT_EQ(values.at("vadok_start_time_seconds"), run0[2]);
    // The last read-back's and download's times are those of the outcome file.
    EXPECT_EQ(values.at("vadok_last_read_back_time_seconds"), outcome.at("readback")[2]);
    EXPECT_EQ(values.at("vadok_last_download_time_seconds"), outcome.at("download")[2]);
    EXPECT_LT(std::stod(values.at("vadok_last_read_back_time_seconds")),
              std::stod(values.at("vadok_last_download_time_seconds")));
    // The heartbeat's clock is the coarse one, up to a tick (a few ms) behind the start's.
    EXPECT_GE(std::stod(values.at("vadok_last_heartbeat_time_seconds")), std::stod(run0[2]) - 0.05);
    EXPECT_EQ(count(text, "vadok_build_info{version=\"" + run0[1] + "\",libgpiod_version=\""), 1u) << text;
    // Every sample has its HELP and TYPE lines.
    for (const auto& [name, value] : values) {
        const std::string family = name.substr(0, name.find('{'));
        EXPECT_EQ(count(text, "# HELP " + family + " "), 1u) << family;
        EXPECT_EQ(count(text, "# TYPE " + family + " "), 1u) << family;
    }
    struct stat st = {};
    ASSERT_EQ(::stat((run + "/vadok.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(exists(run + "/.vadok.prom.new"));
    EXPECT_EQ(board.err().find("Warning: outcomes"), std::string::npos);
}

TEST_F(CountersTest, times_of_exchanges_are_zero_before_the_first) {
    startCounted();
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();
    expectSamples(samples(counters()), {
                                           {"vadok_last_read_back_time_seconds", "0.000"},
                                           {"vadok_last_download_time_seconds", "0.000"},
                                           {"vadok_bus_failures_total{exchange=\"readback\"}", "0"},
                                           {"vadok_bus_failures_total{exchange=\"download\"}", "0"},
                                       });
}

// A request that cannot be removed (a folder) asks for one pulse, which is a failed one; so
// is a pulse whose line could not be set HIGH. A pulse after them is sound again.
TEST_F(CountersTest, pulse_requests_that_failed_are_counted) {
    startCounted();
    ASSERT_EQ(::mkdir(ramdisk("gpio17.txt").c_str(), 0755), 0);
    edgeAndSettle(kHeartbeatLine);
    edgeAndSettle(kHeartbeatLine);
    ASSERT_EQ(::rmdir(ramdisk("gpio17.txt").c_str()), 0);
    edgeAndSettle(kHeartbeatLine);
    board.fail("set_values", static_cast<int>(kPulseLine), EIO, 1);
    spit(ramdisk("gpio17.txt"), "");
    edgeAndSettle(kHeartbeatLine);
    spit(ramdisk("gpio17.txt"), "");
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();

    expectSamples(samples(counters()), {
                                           {"vadok_pulses_total", "3"},
                                           {"vadok_pulse_request_failures_total", "2"},
                                       });
    EXPECT_EQ(count(board.err(), "unlink: Is a directory\n"), 1u) << board.err();
}

// Prometheus' own reader and linter, where Debian's prometheus package is installed.
TEST_F(CountersTest, counters_file_passes_promtool) {
    const char* const promtool = "/usr/bin/promtool";
    if (::access(promtool, X_OK) != 0)
        GTEST_SKIP() << "SKIPPED: no promtool (Debian's prometheus package)";
    startCounted();
    board.queueRead(ramp(80));
    edgeAndSettle(kHeartbeatLine);
    edgeAndSettle(kReadBackLine, 0);
    stopDaemon();

    const std::string command = std::string(promtool) + " check metrics < " + run + "/vadok.prom 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr)
        said += buf;
    EXPECT_EQ(::pclose(pipe), 0) << said;
    EXPECT_EQ(said, "") << slurp(run + "/vadok.prom");
}

}  // namespace
}  // namespace e2e
