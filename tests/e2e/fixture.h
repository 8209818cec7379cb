// Shared fixture of the end-to-end tests: a fresh simulated board and web directory per test,
// the board's lines, and the shared helpers that the tests use.
#pragma once

#include "board.h"
#include "bytes.h"
#include "files.h"
#include "text.h"
#include "wiring.h"

#include <gtest/gtest.h>

#include <string>

namespace e2e {

// The GPIO lines as wired on the board.
using board::kDownloadLine;
using board::kHeartbeatLine;
using board::kPulseLine;
using board::kReadBackLine;

using helpers::count;
using helpers::csvLine;
using helpers::dumpLine;
using helpers::exists;
using helpers::isSymlink;
using helpers::lines;
using helpers::ramp;
using helpers::slurp;
using helpers::spit;

class BoardTest : public ::testing::Test {
protected:
    sim::Board board;

    std::string ramdisk(const std::string& name) const { return board.ramdisk() + "/" + name; }
    std::string calFile(const std::string& name) const { return board.calDir() + "/" + name; }

    // Starts the daemon and waits until it is blocked in its first wait.
    void startDaemon(const sim::StartOptions& options = {}) {
        board.start(options);
        ASSERT_TRUE(board.settle()) << "daemon never reached its wait\nstdout:\n"
                                    << board.out() << "\nstderr:\n"
                                    << board.err();
    }

    // One edge, then wait until the daemon has served it and waits again.
    void edgeAndSettle(unsigned line, int levelAfter = 1) {
        int before = board.waits();
        board.edge(line, levelAfter);
        ASSERT_TRUE(board.waitFor([&] { return board.waitsLocked(0) > before; }));
        ASSERT_TRUE(board.settle());
    }

    // Ends the daemon the orderly way so that all its output is flushed; expects status 0.
    void stopDaemon() { EXPECT_EQ(board.stop(), 0) << board.err(); }
};

}  // namespace e2e
