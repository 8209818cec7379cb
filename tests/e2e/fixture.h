// Shared fixture of the end-to-end tests: a fresh simulated board and web directory per test,
// and small helpers to write exchange files and read what the daemon left.
#pragma once

#include "board.h"
#include "files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// The GPIO lines as wired on the board.
constexpr unsigned kPulseLine = 17;
constexpr unsigned kHeartbeatLine = 4;
constexpr unsigned kDownloadLine = 27;
constexpr unsigned kReadBackLine = 22;

using test_files::exists;
using test_files::isSymlink;
using test_files::slurp;
using test_files::spit;

// n bytes counting up from first, wrapping at 256: every position tells which byte it is.
inline std::vector<unsigned char> ramp(std::size_t n, unsigned first = 0) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// The byte-list CSV line the daemon writes for bytes.
inline std::string csvLine(const std::vector<unsigned char>& bytes) {
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            s += ',';
        s += std::to_string(bytes[i]);
    }
    return s + "\n";
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

inline std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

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
