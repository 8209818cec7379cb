// The conformance scenarios: the unchanged daemon on a board, as the MSP and the web front
// end see it, one behaviour each. Each tier's test program links them with its own makeTier().
#include "bytes.h"
#include "eventually.h"
#include "files.h"
#include "gpio_library.h"
#include "text.h"
#include "tier.h"
#include "wiring.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace conformance {
namespace {

using helpers::count;
using helpers::csvLine;
using helpers::exists;
using helpers::ramp;
using helpers::slurp;
using helpers::spit;

using board::kDaemonLines;
using board::kDownloadLine;
using board::kHeartbeatLine;
using board::kPulseLine;
using board::kReadBackLine;
using board::kTriggerLines;
constexpr unsigned kUnusedLine = 5;

constexpr int kWaitMs = 30000;  // generous: the kernel tier runs under emulation
constexpr long kPulseUs = 2000000;
constexpr std::size_t kEventQueueDepth = 16;

constexpr char kHeartbeatEdge[] = "GPIO4 rising edge detected → do I2C transaction\n";
constexpr char kSent[] = "Sent 20 bytes to the MSP\n";
constexpr char kLineBusy[] = "Failed to request GPIO events with pull-down\n";

std::string dump(const std::vector<unsigned char>& bytes) {
    return helpers::dumpLine(bytes) + "\n";
}

std::string describe(const std::vector<BusTransfer>& ts) {
    std::string s;
    for (const auto& t : ts)
        s += std::string(1, t.dir) + std::to_string(t.asked) + "=" + std::to_string(t.result) + " ";
    return s;
}

// A fresh board per case, and the steps the cases share.
class Conformance : public ::testing::Test {
protected:
    std::unique_ptr<Tier> tier = makeTier();

    std::string ramdisk(const std::string& name) { return tier->ramdisk() + "/" + name; }
    std::string calFile(const std::string& name) { return tier->calDir() + "/" + name; }

    std::string streams() { return "\nstdout:\n" + tier->out() + "\nstderr:\n" + tier->err(); }

    void start() {
        tier->start();
        ASSERT_TRUE(helpers::eventually([&] { return tier->ready() || !tier->running(); }, kWaitMs)) << streams();
        ASSERT_TRUE(tier->ready()) << "the daemon ended during start-up" << streams();
    }

    // An edge on a trigger line, then the wait until the daemon has served it. An edge that
    // does not stay HIGH rises and falls while the daemon is stopped, so that the line is LOW
    // when the daemon confirms it, however slowly the machine runs.
    void edgeServed(unsigned line, bool stayHigh, const std::string& mark, std::size_t marksBefore) {
        if (stayHigh) {
            tier->raise(line);
        } else {
            tier->signal(SIGSTOP);
            tier->raise(line);
            tier->lower(line);
            tier->signal(SIGCONT);
        }
        ASSERT_TRUE(helpers::eventually([&] { return count(tier->out(), mark) > marksBefore; }, kWaitMs))
            << "no \"" << mark << "\" after an edge on " << line << streams();
        if (stayHigh) {
            ASSERT_TRUE(helpers::eventually([&] { return tier->idle(); }, kWaitMs)) << streams();
            tier->lower(line);
        }
        ASSERT_TRUE(helpers::eventually([&] { return tier->idle(); }, kWaitMs)) << streams();
    }

    void heartbeat() {
        std::size_t before = count(tier->out(), kSent) + count(tier->err(), "write: ");
        tier->raise(kHeartbeatLine);
        ASSERT_TRUE(helpers::eventually(
            [&] { return count(tier->out(), kSent) + count(tier->err(), "write: ") > before; }, kWaitMs))
            << "heartbeat not finished" << streams();
        tier->lower(kHeartbeatLine);
        ASSERT_TRUE(helpers::eventually([&] { return tier->idle(); }, kWaitMs)) << streams();
    }

    // Settings in place, the daemon up, and one heartbeat that received frame.
    void startWithHeartbeat(const std::vector<unsigned char>& frame) {
        spit(ramdisk("sets.csv"), "1,2,3\n");
        ASSERT_NO_FATAL_FAILURE(start());
        tier->queueRead(frame);
        ASSERT_NO_FATAL_FAILURE(heartbeat());
    }

    // The daemon takes a stop signal in its wait; before its first wait the signal would
    // end it by the default action.
    void stop() {
        ASSERT_TRUE(helpers::eventually([&] { return tier->idle(); }, kWaitMs)) << streams();
        tier->signal(SIGTERM);
        EXPECT_EQ(tier->waitExit(kWaitMs), 0) << streams();
    }

    // The calibration files of a download: sc, lc, ph and calTrg.
    void calFiles(const std::vector<unsigned char>& sc, const std::vector<unsigned char>& lc,
                  const std::vector<unsigned char>& ph, const std::vector<unsigned char>& trg) {
        spit(calFile("sc.csv"), csvLine(sc));
        spit(calFile("lc.csv"), csvLine(lc));
        spit(calFile("ph.csv"), csvLine(ph));
        spit(calFile("calTrg.csv"), csvLine(trg));
    }

    // Another program holds one of the daemon's lines: the fatal start-up message, status 1,
    // the daemon's other lines free again and the bus untouched.
    void lineHeld(unsigned line, const std::string& message, bool pulseLineClaimed) {
        tier->holdLine(line);
        LineInfo held = tier->lineInfo(line);
        EXPECT_TRUE(held.used);
        EXPECT_EQ(held.consumer, "other-program");
        tier->start();
        EXPECT_EQ(tier->waitExit(kWaitMs), 1);
        for (unsigned l : kDaemonLines)
            EXPECT_EQ(tier->lineInfo(l).used, l == line) << l;
        EXPECT_EQ(tier->lineInfo(line).consumer, "other-program");
        EXPECT_EQ(tier->err(), message);
        EXPECT_EQ(count(tier->out(), "GPIO17 set LOW\n"), pulseLineClaimed ? 1u : 0u) << tier->out();
        EXPECT_EQ(count(tier->out(), "Waiting for GPIO triggers"), 0u) << tier->out();
        EXPECT_TRUE(tier->transfers().empty());
    }

    // The bus transfers, each compared with the bytes it should have moved whole.
    void expectTransfers(const std::vector<std::pair<char, const std::vector<unsigned char>*>>& expected) {
        auto ts = tier->transfers();
        ASSERT_EQ(ts.size(), expected.size()) << describe(ts);
        for (std::size_t i = 0; i < ts.size(); ++i) {
            EXPECT_EQ(ts[i].dir, expected[i].first) << i;
            EXPECT_EQ(ts[i].asked, expected[i].second->size()) << i;
            EXPECT_EQ(ts[i].result, static_cast<long>(expected[i].second->size())) << i;
            EXPECT_EQ(ts[i].bytes, *expected[i].second) << i;
        }
    }
};

// ---------------------------------------------------------------- start-up

TEST_F(Conformance, pulse_line_is_an_output_held_low_as_set_gpio17) {
    ASSERT_NO_FATAL_FAILURE(start());
    LineInfo pulse = tier->lineInfo(kPulseLine);
    EXPECT_TRUE(pulse.used);
    EXPECT_TRUE(pulse.output);
    EXPECT_FALSE(pulse.pullUp || pulse.pullDown);
    EXPECT_FALSE(pulse.edgeRising || pulse.edgeFalling);
    EXPECT_EQ(pulse.consumer, "set_gpio17");
    EXPECT_EQ(tier->level(kPulseLine), 0);
    EXPECT_FALSE(tier->lineInfo(kUnusedLine).used);
}

TEST_F(Conformance, trigger_lines_are_pulled_down_inputs_as_i2c_trigger) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (unsigned line : kTriggerLines) {
        LineInfo info = tier->lineInfo(line);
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
}

TEST_F(Conformance, start_up_log_ends_waiting_for_the_triggers) {
    ASSERT_NO_FATAL_FAILURE(start());
    stop();
    std::string out = tier->out();
    EXPECT_EQ(out.rfind("pid=", 0), 0u) << out;
    std::size_t nl = out.find('\n');
    EXPECT_EQ(out.substr(nl + 1, 80)
                  .rfind("GPIO17 set LOW\nGPIO17 current value = 0\n"
                         "Waiting for GPIO triggers on 4,27,22...\n",
                         0),
              0u)
        << out;
}

TEST_F(Conformance, each_rising_edge_is_one_heartbeat_and_falling_edges_none) {
    spit(ramdisk("sets.csv"), "5\n");
    ASSERT_NO_FATAL_FAILURE(start());
    // Rising, falling, rising, falling: two heartbeats.
    ASSERT_NO_FATAL_FAILURE(heartbeat());
    ASSERT_NO_FATAL_FAILURE(heartbeat());
    stop();
    EXPECT_EQ(count(tier->out(), kHeartbeatEdge), 2u) << tier->out();
    auto ts = tier->transfers();
    ASSERT_EQ(ts.size(), 4u) << describe(ts);
    EXPECT_EQ(tier->err(), "I2C read error\nI2C read error\n");
}

TEST_F(Conformance, stop_signal_frees_every_line) {
    ASSERT_NO_FATAL_FAILURE(start());
    stop();
    for (unsigned line : kDaemonLines)
        EXPECT_FALSE(tier->lineInfo(line).used) << line << " still held after the daemon ended";
}

TEST_F(Conformance, held_pulse_line_ends_start_up_with_status_1) {
    lineHeld(kPulseLine, "Failed to request line as output\n", false);
}

TEST_F(Conformance, held_heartbeat_line_ends_start_up_with_status_1) {
    lineHeld(kHeartbeatLine, kLineBusy, true);
}

TEST_F(Conformance, held_download_line_ends_start_up_with_status_1) {
    lineHeld(kDownloadLine, kLineBusy, true);
}

TEST_F(Conformance, held_read_back_line_ends_start_up_with_status_1) {
    lineHeld(kReadBackLine, kLineBusy, true);
}

// ---------------------------------------------------------------- exchanges

TEST_F(Conformance, heartbeat_moves_status_frame_and_settings_unchanged) {
    const auto status = ramp(80, 1);
    spit(ramdisk("sets.csv"), "10,20,30\n");
    ASSERT_NO_FATAL_FAILURE(start());
    tier->queueRead(status);
    ASSERT_NO_FATAL_FAILURE(heartbeat());
    stop();

    std::vector<unsigned char> settings(20, 0);
    settings[0] = 10, settings[1] = 20, settings[2] = 30;
    expectTransfers({{'R', &status}, {'W', &settings}});
    EXPECT_EQ(slurp(ramdisk("status.csv")), csvLine(status));
    EXPECT_TRUE(exists(ramdisk("sets.ack")));
    EXPECT_NE(tier->out().find(kHeartbeatEdge + dump(status) +
                               "txBuf contents: 10,20,30,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n" + kSent),
              std::string::npos)
        << tier->out();
    EXPECT_EQ(tier->err(), "");
}

TEST_F(Conformance, confirmed_read_back_stores_the_three_tables) {
    const auto sc = ramp(234, 10), lc = ramp(234, 100), ph = ramp(72, 200);
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto* table : {&sc, &lc, &ph})
        tier->queueRead(*table);
    ASSERT_NO_FATAL_FAILURE(edgeServed(kReadBackLine, true, "Received: ", 0));
    ASSERT_TRUE(helpers::eventually([&] { return count(tier->out(), "Received: ") == 3; }, kWaitMs)) << streams();
    stop();

    expectTransfers({{'R', &sc}, {'R', &lc}, {'R', &ph}});
    EXPECT_EQ(slurp(ramdisk("sc.csv")), csvLine(sc));
    EXPECT_EQ(slurp(ramdisk("lc.csv")), csvLine(lc));
    EXPECT_EQ(slurp(ramdisk("ph.csv")), csvLine(ph));
    EXPECT_NE(tier->out().find("GPIO22 rising edge detected → ACTION C\nGPIO22 confirmed HIGH, proceeding with I2C\n" +
                               dump(sc) + dump(lc) + dump(ph)),
              std::string::npos)
        << tier->out();
    EXPECT_EQ(tier->err(), "");
}

TEST_F(Conformance, confirmed_download_sends_the_four_tables) {
    const auto sc = ramp(234, 3), lc = ramp(234, 7), ph = ramp(72, 11), trg = ramp(36, 13);
    calFiles(sc, lc, ph, trg);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(edgeServed(kDownloadLine, true, "GPIO27 confirmed HIGH", 0));
    ASSERT_TRUE(helpers::eventually([&] { return tier->transfers().size() == 4; }, kWaitMs))
        << describe(tier->transfers());
    stop();

    expectTransfers({{'W', &sc}, {'W', &lc}, {'W', &ph}, {'W', &trg}});
    EXPECT_NE(tier->out().find("GPIO27 rising edge detected → WRITE CalFiles to I2C\n"
                               "GPIO27 confirmed HIGH, proceeding with I2C write\n"),
              std::string::npos)
        << tier->out();
    EXPECT_EQ(tier->err(), "");
}

// Lines 22 and 27 are confirmed 100 µs after the edge: one that has already fallen is a
// glitch, one that is still HIGH runs its exchange.
TEST_F(Conformance, read_back_edge_gone_low_at_confirmation_is_a_glitch) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(edgeServed(kReadBackLine, false, "GPIO22 was LOW after event → glitch ignored\n", 0));
    stop();
    EXPECT_TRUE(tier->transfers().empty()) << describe(tier->transfers());
    EXPECT_NE(tier->out().find("GPIO22 rising edge detected → ACTION C\nGPIO22 was LOW after event → glitch ignored\n"),
              std::string::npos)
        << tier->out();
    EXPECT_EQ(tier->err(), "");
}

TEST_F(Conformance, download_edge_gone_low_at_confirmation_is_a_glitch) {
    calFiles(ramp(234, 0), ramp(234, 0), ramp(234, 0), ramp(36, 0));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(edgeServed(kDownloadLine, false, "GPIO27 was LOW after event → glitch ignored\n", 0));
    stop();
    EXPECT_TRUE(tier->transfers().empty()) << describe(tier->transfers());
    EXPECT_NE(tier->out().find("GPIO27 rising edge detected → WRITE CalFiles to I2C\n"
                               "GPIO27 was LOW after event → glitch ignored\n"),
              std::string::npos)
        << tier->out();
    EXPECT_EQ(tier->err(), "");
}

TEST_F(Conformance, unanswered_read_back_reports_each_table) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(edgeServed(kReadBackLine, true, "GPIO22 confirmed HIGH, proceeding with I2C\n", 0));
    ASSERT_TRUE(helpers::eventually([&] { return tier->transfers().size() == 3; }, kWaitMs))
        << describe(tier->transfers());
    stop();
    for (const auto& t : tier->transfers())
        EXPECT_EQ(t.dir, 'R');
    // The MSP did not answer the reads: three read errors, nothing else.
    EXPECT_EQ(tier->err(), "sc I2C read error\nlc I2C read error\nph I2C read error\n");
}

// ---------------------------------------------------------------- the pulse

TEST_F(Conformance, pulse_request_gives_one_pulse_of_two_seconds) {
    ASSERT_NO_FATAL_FAILURE(start());
    spit(ramdisk("gpio17.txt"), "");
    ASSERT_TRUE(helpers::eventually([&] { return tier->pulsesUs().size() == 1; }, kWaitMs)) << streams();
    EXPECT_FALSE(exists(ramdisk("gpio17.txt")));
    EXPECT_EQ(tier->level(kPulseLine), 0);
    // Observed from outside, the HIGH period is 2 s give or take how soon each change is seen.
    long us = tier->pulsesUs()[0];
    EXPECT_GE(us, kPulseUs * 3 / 4);
    EXPECT_LE(us, kPulseUs * 3);
    ASSERT_TRUE(helpers::eventually([&] { return tier->idle(); }, kWaitMs));
    EXPECT_EQ(tier->pulsesUs().size(), 1u);
    stop();
    EXPECT_NE(tier->out().find("GPIO17 HIGH\n"), std::string::npos) << tier->out();
    EXPECT_EQ(tier->err(), "");
}

TEST_F(Conformance, stop_signal_during_pulse_lets_it_end_low) {
    ASSERT_NO_FATAL_FAILURE(start());
    spit(ramdisk("gpio17.txt"), "");
    ASSERT_TRUE(helpers::eventually([&] { return tier->level(kPulseLine) == 1; }, kWaitMs)) << streams();
    tier->signal(SIGTERM);
    EXPECT_EQ(tier->waitExit(kWaitMs), 0) << streams();
    ASSERT_EQ(tier->pulsesUs().size(), 1u);
    EXPECT_GE(tier->pulsesUs()[0], kPulseUs * 3 / 4);
    int last = tier->lastSetLevel(kPulseLine);
    if (last >= 0) {
        EXPECT_EQ(last, 0);
    }
    EXPECT_NE(tier->out().find("GPIO17 HIGH\n"), std::string::npos) << tier->out();
}

// Edges that arrive while a pulse blocks the daemon wait in the kernel's queue of the line,
// which holds 16; later ones are dropped. The edges are paced: a real kernel takes two rising
// edges that come before its interrupt thread has run as one (seen on a loaded machine, where
// only one of twenty raised back to back was queued).
TEST_F(Conformance, edges_beyond_the_queue_of_sixteen_are_dropped) {
    ASSERT_NO_FATAL_FAILURE(start());
    spit(ramdisk("gpio17.txt"), "");
    ASSERT_TRUE(helpers::eventually([&] { return tier->level(kPulseLine) == 1; }, kWaitMs)) << streams();
    const std::size_t edges = kEventQueueDepth + 4;
    for (std::size_t i = 0; i < edges; ++i) {
        tier->raise(kHeartbeatLine);
        tier->lower(kHeartbeatLine);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(tier->pulsesUs().empty()) << "the edges were not all raised during the pulse";
    ASSERT_TRUE(helpers::eventually([&] { return tier->pulsesUs().size() == 1; }, kWaitMs));
    ASSERT_TRUE(helpers::eventually([&] { return count(tier->out(), kHeartbeatEdge) >= kEventQueueDepth; }, kWaitMs))
        << streams();
    ASSERT_TRUE(helpers::eventually([&] { return tier->idle(); }, kWaitMs));
    stop();
    EXPECT_EQ(count(tier->out(), kHeartbeatEdge), kEventQueueDepth) << tier->out();
    EXPECT_EQ(tier->transfers().size(), 2 * kEventQueueDepth);
}

// ---------------------------------------------------------------- a failing bus

TEST_F(Conformance, refused_status_read_and_settings_write_keep_the_last_status) {
    const auto first = ramp(80, 50);
    ASSERT_NO_FATAL_FAILURE(startWithHeartbeat(first));
    tier->queueReadError(EREMOTEIO);  // NAK on the read
    tier->queueWrite(-1, EREMOTEIO);  // NAK on the write
    ASSERT_NO_FATAL_FAILURE(heartbeat());
    EXPECT_EQ(slurp(ramdisk("status.csv")), csvLine(first));
    stop();
    EXPECT_EQ(tier->err(), "I2C read error\nwrite: Remote I/O error\n");
    EXPECT_EQ(count(tier->out(), kSent), 1u) << tier->out();
}

TEST_F(Conformance, short_status_read_replaces_only_the_bytes_received) {
    const auto first = ramp(80, 50);
    ASSERT_NO_FATAL_FAILURE(startWithHeartbeat(first));
    auto partial = ramp(30, 150);
    tier->queueRead(partial);
    ASSERT_NO_FATAL_FAILURE(heartbeat());
    stop();
    auto left = first;
    std::copy(partial.begin(), partial.end(), left.begin());
    EXPECT_EQ(slurp(ramdisk("status.csv")), csvLine(left));
    auto ts = tier->transfers();
    ASSERT_EQ(ts.size(), 4u) << describe(ts);
    EXPECT_EQ(ts[2].result, 30);
    EXPECT_EQ(ts[2].bytes, partial);
    EXPECT_EQ(tier->err(), "I2C read error\n");
}

TEST_F(Conformance, bus_server_gone_is_reported_and_the_daemon_serves_on) {
    spit(ramdisk("sets.csv"), "1,2,3\n");
    ASSERT_NO_FATAL_FAILURE(start());
    // ready() is seen when the bus server takes the address request, before its answer
    // reaches the daemon: the server goes only once the daemon waits for edges.
    ASSERT_TRUE(helpers::eventually([&] { return tier->idle(); }, kWaitMs)) << streams();
    tier->busGone();
    ASSERT_NO_FATAL_FAILURE(heartbeat());
    ASSERT_NO_FATAL_FAILURE(heartbeat());
    EXPECT_TRUE(tier->running());
    stop();
    EXPECT_EQ(tier->err(),
              "I2C read error\nwrite: Transport endpoint is not connected\n"
              "I2C read error\nwrite: Transport endpoint is not connected\n");
    EXPECT_EQ(count(tier->out(), kHeartbeatEdge), 2u) << tier->out();
    EXPECT_EQ(count(tier->out(), kSent), 0u) << tier->out();
}

}  // namespace
}  // namespace conformance
