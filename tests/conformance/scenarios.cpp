// The conformance scenarios: the unchanged daemon on a board, as the MSP and the web front
// end see it. Each tier's test program links this table with its own makeTier().
#include "gpio_library.h"
#include "table_case.h"
#include "tier.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace conformance {
namespace {

using table_case::operator<<;

constexpr unsigned kPulseLine = 17;
constexpr unsigned kHeartbeatLine = 4;
constexpr unsigned kDownloadLine = 27;
constexpr unsigned kReadBackLine = 22;
constexpr unsigned kTriggerLines[] = {kHeartbeatLine, kDownloadLine, kReadBackLine};
constexpr unsigned kUnusedLine = 5;

constexpr int kWaitMs = 30000;  // generous: the kernel tier runs under emulation
constexpr long kPulseUs = 2000000;
constexpr std::size_t kEventQueueDepth = 16;

constexpr char kHeartbeatEdge[] = "GPIO4 rising edge detected → do I2C transaction\n";
constexpr char kSent[] = "Sent 20 bytes to the MSP\n";

// ---------------------------------------------------------------- helpers

bool eventually(const std::function<bool()>& cond, int timeoutMs = kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

// n bytes counting up from first, wrapping at 256: every position tells which byte it is.
std::vector<unsigned char> ramp(std::size_t n, unsigned first) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

std::string csvLine(const std::vector<unsigned char>& bytes) {
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        s += (i ? "," : "") + std::to_string(bytes[i]);
    return s + "\n";
}

std::string dump(const std::vector<unsigned char>& bytes) {
    std::string s = "Received: ";
    for (unsigned char b : bytes)
        s += std::to_string(b) + " ";
    return s + "\n";
}

std::string describe(const std::vector<BusTransfer>& ts) {
    std::string s;
    for (const auto& t : ts)
        s += std::string(1, t.dir) + std::to_string(t.asked) + "=" + std::to_string(t.result) + " ";
    return s;
}

class Scenario {
public:
    explicit Scenario(Tier& tier) : t(tier) {}

    Tier& t;

    std::string ramdisk(const std::string& name) { return t.ramdisk() + "/" + name; }
    std::string calFile(const std::string& name) { return t.calDir() + "/" + name; }

    std::string streams() { return "\nstdout:\n" + t.out() + "\nstderr:\n" + t.err(); }

    void start() {
        t.start();
        ASSERT_TRUE(eventually([&] { return t.ready() || !t.running(); })) << streams();
        ASSERT_TRUE(t.ready()) << "the daemon ended during start-up" << streams();
    }

    // An edge on a trigger line, then the wait until the daemon has served it. An edge that
    // does not stay HIGH rises and falls while the daemon is stopped, so that the line is LOW
    // when the daemon confirms it, however slowly the machine runs.
    void edgeServed(unsigned line, bool stayHigh, const std::string& mark, std::size_t marksBefore) {
        if (stayHigh) {
            t.raise(line);
        } else {
            t.signal(SIGSTOP);
            t.raise(line);
            t.lower(line);
            t.signal(SIGCONT);
        }
        ASSERT_TRUE(eventually([&] { return count(t.out(), mark) > marksBefore; }))
            << "no \"" << mark << "\" after an edge on " << line << streams();
        if (stayHigh) {
            ASSERT_TRUE(eventually([&] { return t.idle(); })) << streams();
            t.lower(line);
        }
        ASSERT_TRUE(eventually([&] { return t.idle(); })) << streams();
    }

    void heartbeat() {
        std::size_t before = count(t.out(), kSent) + count(t.err(), "write: ");
        t.raise(kHeartbeatLine);
        ASSERT_TRUE(eventually([&] { return count(t.out(), kSent) + count(t.err(), "write: ") > before; }))
            << "heartbeat not finished" << streams();
        t.lower(kHeartbeatLine);
        ASSERT_TRUE(eventually([&] { return t.idle(); })) << streams();
    }

    void stop() {
        t.signal(SIGTERM);
        EXPECT_EQ(t.waitExit(kWaitMs), 0) << streams();
    }
};

// ---------------------------------------------------------------- scenarios

// The lines as the chip reports them once the daemon is up, and rising edges only.
void startUp(Tier& tier) {
    Scenario s(tier);
    spit(s.ramdisk("sets.csv"), "5\n");
    ASSERT_NO_FATAL_FAILURE(s.start());

    LineInfo pulse = tier.lineInfo(kPulseLine);
    EXPECT_TRUE(pulse.used);
    EXPECT_TRUE(pulse.output);
    EXPECT_FALSE(pulse.pullUp || pulse.pullDown);
    EXPECT_FALSE(pulse.edgeRising || pulse.edgeFalling);
    EXPECT_EQ(pulse.consumer, "set_gpio17");
    EXPECT_EQ(tier.level(kPulseLine), 0);
    for (unsigned line : kTriggerLines) {
        LineInfo info = tier.lineInfo(line);
        EXPECT_TRUE(info.used) << line;
        EXPECT_FALSE(info.output) << line;
        EXPECT_TRUE(info.pullDown) << line;
        EXPECT_FALSE(info.pullUp) << line;
        // Edge detection asked for through the version 1 interface (libgpiod 1) is not part of
        // what the chip reports about a line; through version 2 (libgpiod 2) it is. The rising
        // edge shows in the behaviour below either way.
        EXPECT_EQ(info.edgeRising, gpio_library::kMajor >= 2) << line;
        EXPECT_FALSE(info.edgeFalling) << line;
        EXPECT_EQ(info.consumer, "i2c_trigger") << line;
    }
    EXPECT_FALSE(tier.lineInfo(kUnusedLine).used);

    // Rising, falling, rising: two heartbeats.
    ASSERT_NO_FATAL_FAILURE(s.heartbeat());
    ASSERT_NO_FATAL_FAILURE(s.heartbeat());
    s.stop();
    for (unsigned line : {kPulseLine, kHeartbeatLine, kDownloadLine, kReadBackLine})
        EXPECT_FALSE(tier.lineInfo(line).used) << line << " still held after the daemon ended";

    std::string out = tier.out();
    EXPECT_EQ(out.rfind("pid=", 0), 0u) << out;
    std::size_t nl = out.find('\n');
    EXPECT_EQ(out.substr(nl + 1, 80)
                  .rfind("GPIO17 set LOW\nGPIO17 current value = 0\n"
                         "Waiting for GPIO triggers on 4,27,22...\n",
                         0),
              0u)
        << out;
    EXPECT_EQ(count(out, kHeartbeatEdge), 2u) << out;
    auto ts = tier.transfers();
    ASSERT_EQ(ts.size(), 4u) << describe(ts);
    EXPECT_EQ(tier.err(), "I2C read error\nI2C read error\n");
}

// Another program holds one of the daemon's lines: the fatal start-up message, status 1.
void lineHeld(Tier& tier, unsigned line, const std::string& message, bool pulseLineClaimed) {
    tier.holdLine(line);
    LineInfo held = tier.lineInfo(line);
    EXPECT_TRUE(held.used);
    EXPECT_EQ(held.consumer, "other-program");
    tier.start();
    EXPECT_EQ(tier.waitExit(kWaitMs), 1);
    // The daemon's lines are free again, the held one still held.
    for (unsigned l : {kPulseLine, kHeartbeatLine, kDownloadLine, kReadBackLine})
        EXPECT_EQ(tier.lineInfo(l).used, l == line) << l;
    EXPECT_EQ(tier.lineInfo(line).consumer, "other-program");
    EXPECT_EQ(tier.err(), message);
    EXPECT_EQ(count(tier.out(), "GPIO17 set LOW\n"), pulseLineClaimed ? 1u : 0u) << tier.out();
    EXPECT_EQ(count(tier.out(), "Waiting for GPIO triggers"), 0u) << tier.out();
    EXPECT_TRUE(tier.transfers().empty());
}

void pulseLineHeld(Tier& tier) {
    lineHeld(tier, kPulseLine, "Failed to request line as output\n", false);
}
void heartbeatLineHeld(Tier& tier) {
    lineHeld(tier, kHeartbeatLine, "Failed to request GPIO events with pull-down\n", true);
}
void downloadLineHeld(Tier& tier) {
    lineHeld(tier, kDownloadLine, "Failed to request GPIO events with pull-down\n", true);
}
void readBackLineHeld(Tier& tier) {
    lineHeld(tier, kReadBackLine, "Failed to request GPIO events with pull-down\n", true);
}

// Heartbeat, read-back and download, byte for byte on the bus and in the files.
void exchanges(Tier& tier) {
    Scenario s(tier);
    const auto status = ramp(80, 1);
    const auto sc = ramp(234, 10), lc = ramp(234, 100), ph = ramp(72, 200);
    const auto dsc = ramp(234, 3), dlc = ramp(234, 7), dph = ramp(72, 11), dtrg = ramp(36, 13);
    spit(s.ramdisk("sets.csv"), "10,20,30\n");
    spit(s.calFile("sc.csv"), csvLine(dsc));
    spit(s.calFile("lc.csv"), csvLine(dlc));
    spit(s.calFile("ph.csv"), csvLine(dph));
    spit(s.calFile("calTrg.csv"), csvLine(dtrg));
    ASSERT_NO_FATAL_FAILURE(s.start());

    tier.queueRead(status);
    ASSERT_NO_FATAL_FAILURE(s.heartbeat());
    for (const auto* table : {&sc, &lc, &ph})
        tier.queueRead(*table);
    ASSERT_NO_FATAL_FAILURE(s.edgeServed(kReadBackLine, true, "Received: ", 1));
    ASSERT_TRUE(eventually([&] { return count(tier.out(), "Received: ") == 4; })) << s.streams();
    ASSERT_NO_FATAL_FAILURE(s.edgeServed(kDownloadLine, true, "GPIO27 confirmed HIGH", 0));
    ASSERT_TRUE(eventually([&] { return tier.transfers().size() == 9; })) << describe(tier.transfers());
    s.stop();

    std::vector<unsigned char> settings(20, 0);
    settings[0] = 10, settings[1] = 20, settings[2] = 30;
    const std::vector<std::pair<char, const std::vector<unsigned char>*>> expected = {
        {'R', &status}, {'W', &settings}, {'R', &sc},  {'R', &lc},  {'R', &ph},
        {'W', &dsc},    {'W', &dlc},      {'W', &dph}, {'W', &dtrg}};
    auto ts = tier.transfers();
    ASSERT_EQ(ts.size(), expected.size()) << describe(ts);
    for (std::size_t i = 0; i < ts.size(); ++i) {
        EXPECT_EQ(ts[i].dir, expected[i].first) << i;
        EXPECT_EQ(ts[i].asked, expected[i].second->size()) << i;
        EXPECT_EQ(ts[i].result, static_cast<long>(expected[i].second->size())) << i;
        EXPECT_EQ(ts[i].bytes, *expected[i].second) << i;
    }
    EXPECT_EQ(slurp(s.ramdisk("status.csv")), csvLine(status));
    EXPECT_TRUE(exists(s.ramdisk("sets.ack")));
    EXPECT_EQ(slurp(s.ramdisk("sc.csv")), csvLine(sc));
    EXPECT_EQ(slurp(s.ramdisk("lc.csv")), csvLine(lc));
    EXPECT_EQ(slurp(s.ramdisk("ph.csv")), csvLine(ph));

    std::string out = tier.out();
    EXPECT_NE(out.find(kHeartbeatEdge + dump(status) + "txBuf contents: 10,20,30,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n" +
                       kSent),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("GPIO22 rising edge detected → ACTION C\nGPIO22 confirmed HIGH, proceeding with I2C\n" +
                       dump(sc) + dump(lc) + dump(ph)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("GPIO27 rising edge detected → WRITE CalFiles to I2C\n"
                       "GPIO27 confirmed HIGH, proceeding with I2C write\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(tier.err(), "");
}

// Lines 22 and 27 are confirmed 100 µs after the edge: one that is still HIGH runs its
// exchange, one that has already fallen is a glitch.
void confirmation(Tier& tier) {
    Scenario s(tier);
    for (const char* name : {"sc.csv", "lc.csv", "ph.csv"})
        spit(s.calFile(name), csvLine(ramp(234, 0)));
    spit(s.calFile("calTrg.csv"), csvLine(ramp(36, 0)));
    ASSERT_NO_FATAL_FAILURE(s.start());

    ASSERT_NO_FATAL_FAILURE(s.edgeServed(kReadBackLine, false, "GPIO22 was LOW after event → glitch ignored\n", 0));
    ASSERT_NO_FATAL_FAILURE(s.edgeServed(kDownloadLine, false, "GPIO27 was LOW after event → glitch ignored\n", 0));
    EXPECT_TRUE(tier.transfers().empty()) << describe(tier.transfers());

    ASSERT_NO_FATAL_FAILURE(s.edgeServed(kDownloadLine, true, "GPIO27 confirmed HIGH, proceeding with I2C write\n", 0));
    ASSERT_TRUE(eventually([&] { return tier.transfers().size() == 4; })) << describe(tier.transfers());
    ASSERT_NO_FATAL_FAILURE(s.edgeServed(kReadBackLine, true, "GPIO22 confirmed HIGH, proceeding with I2C\n", 0));
    ASSERT_TRUE(eventually([&] { return tier.transfers().size() == 7; })) << describe(tier.transfers());
    s.stop();

    std::string out = tier.out();
    EXPECT_NE(out.find("GPIO22 rising edge detected → ACTION C\nGPIO22 was LOW after event → glitch ignored\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("GPIO27 rising edge detected → WRITE CalFiles to I2C\n"
                       "GPIO27 was LOW after event → glitch ignored\n"),
              std::string::npos)
        << out;
    auto ts = tier.transfers();
    const char dirs[] = "WWWWRRR";
    for (std::size_t i = 0; i < ts.size(); ++i)
        EXPECT_EQ(ts[i].dir, dirs[i]) << i;
    // The MSP did not answer the reads: three read errors, nothing else.
    EXPECT_EQ(tier.err(), "sc I2C read error\nlc I2C read error\nph I2C read error\n");
}

// gpio17.txt gives line 17 HIGH for 2 s, then LOW.
void pulse(Tier& tier) {
    Scenario s(tier);
    ASSERT_NO_FATAL_FAILURE(s.start());
    spit(s.ramdisk("gpio17.txt"), "");
    ASSERT_TRUE(eventually([&] { return tier.pulsesUs().size() == 1; })) << s.streams();
    EXPECT_FALSE(exists(s.ramdisk("gpio17.txt")));
    EXPECT_EQ(tier.level(kPulseLine), 0);
    // Observed from outside, the HIGH period is 2 s give or take how soon each change is seen.
    long us = tier.pulsesUs()[0];
    EXPECT_GE(us, kPulseUs * 3 / 4);
    EXPECT_LE(us, kPulseUs * 3);
    ASSERT_TRUE(eventually([&] { return tier.idle(); }));
    EXPECT_EQ(tier.pulsesUs().size(), 1u);
    s.stop();
    EXPECT_NE(tier.out().find("GPIO17 HIGH\n"), std::string::npos) << tier.out();
    EXPECT_EQ(tier.err(), "");
}

// A stop asked for during a pulse: the pulse completes, line 17 ends LOW, status 0.
void stopDuringPulse(Tier& tier) {
    Scenario s(tier);
    ASSERT_NO_FATAL_FAILURE(s.start());
    spit(s.ramdisk("gpio17.txt"), "");
    ASSERT_TRUE(eventually([&] { return tier.level(kPulseLine) == 1; })) << s.streams();
    tier.signal(SIGTERM);
    EXPECT_EQ(tier.waitExit(kWaitMs), 0) << s.streams();
    ASSERT_EQ(tier.pulsesUs().size(), 1u);
    EXPECT_GE(tier.pulsesUs()[0], kPulseUs * 3 / 4);
    int last = tier.lastSetLevel(kPulseLine);
    if (last >= 0) {
        EXPECT_EQ(last, 0);
    }
    EXPECT_NE(tier.out().find("GPIO17 HIGH\n"), std::string::npos) << tier.out();
}

// A bus that fails: a NAK, a short read, a refused write, then the bus server gone. The
// daemon reports each and goes on.
void failingBus(Tier& tier) {
    Scenario s(tier);
    spit(s.ramdisk("sets.csv"), "1,2,3\n");
    ASSERT_NO_FATAL_FAILURE(s.start());
    const auto first = ramp(80, 50);
    tier.queueRead(first);
    ASSERT_NO_FATAL_FAILURE(s.heartbeat());

    tier.queueReadError(EREMOTEIO);  // NAK on the read
    tier.queueWrite(-1, EREMOTEIO);  // NAK on the write
    ASSERT_NO_FATAL_FAILURE(s.heartbeat());
    EXPECT_EQ(slurp(s.ramdisk("status.csv")), csvLine(first));

    auto partial = ramp(30, 150);  // a short read
    tier.queueRead(partial);
    ASSERT_NO_FATAL_FAILURE(s.heartbeat());
    auto left = first;
    std::copy(partial.begin(), partial.end(), left.begin());
    EXPECT_EQ(slurp(s.ramdisk("status.csv")), csvLine(left));

    tier.busGone();
    ASSERT_NO_FATAL_FAILURE(s.heartbeat());
    ASSERT_NO_FATAL_FAILURE(s.heartbeat());
    EXPECT_TRUE(tier.running());
    s.stop();

    std::string err = tier.err();
    EXPECT_EQ(err,
              "I2C read error\nwrite: Remote I/O error\nI2C read error\n"
              "I2C read error\nwrite: Transport endpoint is not connected\nI2C read error\nwrite: Transport endpoint "
              "is not connected\n");
    EXPECT_EQ(count(tier.out(), kHeartbeatEdge), 5u) << tier.out();
    EXPECT_EQ(count(tier.out(), kSent), 2u) << tier.out();
    auto ts = tier.transfers();
    ASSERT_GE(ts.size(), 6u) << describe(ts);
    EXPECT_EQ(ts[4].result, 30);
    EXPECT_EQ(ts[4].bytes, partial);
}

// Edges that arrive while a pulse blocks the daemon wait in the kernel's queue of the line,
// which holds 16; later ones are dropped.
void eventQueue(Tier& tier) {
    Scenario s(tier);
    ASSERT_NO_FATAL_FAILURE(s.start());
    spit(s.ramdisk("gpio17.txt"), "");
    ASSERT_TRUE(eventually([&] { return tier.level(kPulseLine) == 1; })) << s.streams();
    const std::size_t edges = kEventQueueDepth + 4;
    for (std::size_t i = 0; i < edges; ++i) {
        tier.raise(kHeartbeatLine);
        tier.lower(kHeartbeatLine);
    }
    ASSERT_TRUE(tier.pulsesUs().empty()) << "the edges were not all raised during the pulse";
    ASSERT_TRUE(eventually([&] { return tier.pulsesUs().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return count(tier.out(), kHeartbeatEdge) >= kEventQueueDepth; })) << s.streams();
    ASSERT_TRUE(eventually([&] { return tier.idle(); }));
    s.stop();
    EXPECT_EQ(count(tier.out(), kHeartbeatEdge), kEventQueueDepth) << tier.out();
    EXPECT_EQ(tier.transfers().size(), 2 * kEventQueueDepth);
}

struct Case {
    const char* name;
    void (*run)(Tier&);
};

const Case kCases[] = {
    {"StartUp", startUp},
    {"PulseLineHeld", pulseLineHeld},
    {"HeartbeatLineHeld", heartbeatLineHeld},
    {"DownloadLineHeld", downloadLineHeld},
    {"ReadBackLineHeld", readBackLineHeld},
    {"Exchanges", exchanges},
    {"Confirmation", confirmation},
    {"Pulse", pulse},
    {"StopDuringPulse", stopDuringPulse},
    {"FailingBus", failingBus},
    {"EventQueue", eventQueue},
};

class Conformance : public ::testing::TestWithParam<Case> {};

TEST_P(Conformance, Scenario) {
    std::unique_ptr<Tier> tier = makeTier();
    GetParam().run(*tier);
}

INSTANTIATE_TEST_SUITE_P(Table, Conformance, ::testing::ValuesIn(kCases), table_case::name);

}  // namespace
}  // namespace conformance
