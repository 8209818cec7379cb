// Drives one daemon binary through a fixed scenario on the simulated board and records
// everything it did: standard output and error, every write(2) it made after start-up with
// its bytes (strace: where the streams were flushed), every file left in its web folder, the
// board's call log, the bus transfers, the sleeps and the exit status. Two records of the
// same scenario compare byte for byte (scripts/compare-behaviour).
//   vadok_behaviour_record DAEMON OUTDIR
#include "board.h"
#include "files.h"
#include "strace.h"
#include "wiring.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using board::kDownloadLine;
using board::kHeartbeatLine;
using board::kReadBackLine;
constexpr int kNoIdlePasses = 3600000;  // a wait lasts until the next edge: no timed-out passes
constexpr int kBoundMs = 30000;
// The scenario recognises the pulse by this exact sleep length. If the daemon slept for another
// time, the edges planned for the pulse would not be raised.
constexpr long kPulseUs = 2000000;

using Bytes = std::vector<unsigned char>;

// The same n and seed give the same bytes on every run, while different seeds tell one frame from
// another in the record. Seed 1 starts 37, 48, 59; at i = 7 the sum is 37 + 77 + 1 = 115, and sums
// past 255 wrap.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(static_cast<std::size_t>(seed) * 37 + i * 11 + i / 7);
    return v;
}

// Every number stays within 0 to 255, and sep stands only between fields: values(3, 5) gives
// "5,12,19". Tests that need a bad field or a line end add it around the result.
std::string values(std::size_t n, unsigned seed, const char* sep = ",") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += (i ? sep : "") + std::to_string((seed + i * 7) % 256);
    return s;
}

using helpers::slurp;
using helpers::spit;

// Waiting here after each step keeps the files and replies of the next step from reaching an
// exchange still under way.
bool settled(sim::Board& board, const char* what) {
    if (board.settle(0, kBoundMs))
        return true;
    std::fprintf(stderr, "the daemon did not come back to its wait after %s\n", what);
    return false;
}

// One step of the scenario: what the web side and the MSP prepare, then the edges raised.
struct Step {
    const char* what;
    std::function<void(sim::Board&)> prepare;
    std::vector<std::pair<unsigned, int>> edges;  // line, level after
};

// The order matters: all steps share one board and one running daemon, so files, buffers and
// directories left by one step are the starting point of the next. Moving or removing a step can
// change what later ones record.
std::vector<Step> scenario() {
    const std::pair<unsigned, int> heartbeat{kHeartbeatLine, 1};
    return {
        {"first heartbeat", [](sim::Board& b) { b.queueRead(pattern(80, 1)); }, {heartbeat}},
        {"settings with odd fields",
         [](sim::Board& b) {
             spit(b.ramdisk() + "/sets.csv", "300,-1,abc,,7\n");
             b.queueRead(pattern(80, 2));
         },
         {heartbeat}},
        {"empty settings, failed status read",
         [](sim::Board& b) {
             spit(b.ramdisk() + "/sets.csv", "");
             // After the failed read rxBuf still holds the frame from seed 2, and the heartbeat
             // writes status.csv from it all the same.
             b.queueReadError();
         },
         {heartbeat}},
        {"missing settings, short status read",
         [](sim::Board& b) {
             ::unlink((b.ramdisk() + "/sets.csv").c_str());
             // 40 bytes answer a request for 80. mspRead accepts only the full count, so this
             // takes the error path too.
             b.queueRead(pattern(40, 4));
         },
         {heartbeat}},
        {"25 settings with carriage returns, failed settings write",
         [](sim::Board& b) {
             // Five fields more than the settings frame holds, each followed by a carriage return,
             // and then a second line.
             spit(b.ramdisk() + "/sets.csv", values(25, 5, "\r,") + "\r\n2,3\n");
             b.queueRead(pattern(80, 5));
             b.queueWrite(-1);
         },
         {heartbeat}},
        {"status.csv is a directory",
         [](sim::Board& b) {
             ::mkdir((b.ramdisk() + "/status.csv").c_str(), 0755);
             // The frame is read before status.csv fails to open. vadokHB then returns early, so
             // no settings are read, acknowledged or sent in this step.
             b.queueRead(pattern(80, 6));
         },
         {heartbeat}},
        {"status.csv back, sets.ack with content, sets.csv a directory",
         [](sim::Board& b) {
             ::rmdir((b.ramdisk() + "/status.csv").c_str());
             // Old content shows whether the acknowledgement really empties the file or merely
             // finds it there.
             spit(b.ramdisk() + "/sets.ack", "old");
             ::mkdir((b.ramdisk() + "/sets.csv").c_str(), 0755);
             b.queueRead(pattern(80, 7));
         },
         {heartbeat}},
        {"settings of all widths",
         [](sim::Board& b) {
             ::rmdir((b.ramdisk() + "/sets.csv").c_str());
             spit(b.ramdisk() + "/sets.csv",
                  "0,9,10,99,100,255,256,-129, 42,+7,2147483647,2147483648,-2147483648,12x\n");
             // The parentheses make 80 bytes of 255; braces would make a vector of the two bytes
             // 80 and 255. Three digits for every byte give the longest dump line for a status
             // frame.
             b.queueRead(Bytes(80, 255));
         },
         {heartbeat}},
        {"read-back",
         [](sim::Board& b) {
             // Replies are queued in the order getCalFiles asks for them, sc, lc, ph, with the
             // exact table sizes, since a shorter reply would count as a failed read.
             b.queueRead(pattern(234, 8));
             b.queueRead(pattern(234, 9));
             b.queueRead(pattern(72, 10));
         },
         {{kReadBackLine, 1}}},
        {"read-back with a failed read",
         [](sim::Board& b) {
             b.queueRead(pattern(234, 11));
             // The lc read fails with calBuf still full of the sc table, so lc.csv receives the
             // bytes from seed 11 as well.
             b.queueReadError();
             b.queueRead(pattern(72, 12));
         },
         {{kReadBackLine, 1}}},
        {"read-back glitch", [](sim::Board&) {}, {{kReadBackLine, 0}}},
        {"download",
         [](sim::Board& b) {
             spit(b.calDir() + "/sc.csv", values(234, 1) + "\n");
             // Six values more than the table takes: the download sends the first 234.
             spit(b.calDir() + "/lc.csv", values(240, 2));
             spit(b.calDir() + "/ph.csv", values(72, 3) + ",\n");
             spit(b.calDir() + "/calTrg.csv", values(36, 4) + "\r\n");
         },
         {{kDownloadLine, 1}}},
        {"download with a short table and a bad field",
         [](sim::Board& b) {
             spit(b.calDir() + "/sc.csv", values(100, 5));
             // 241 fields would be enough, but the eleventh does not convert, so the table is
             // refused for a bad value, unlike sc, which has too few.
             spit(b.calDir() + "/lc.csv", values(10, 6) + ",x," + values(230, 7));
             // Neither sc nor lc gets as far as the bus, so this failure meets the first write
             // made, that of ph, whose file is left from the step before.
             b.queueWrite(-1);
         },
         {{kDownloadLine, 1}}},
        {"download glitch", [](sim::Board&) {}, {{kDownloadLine, 0}}},
        {"download without calTrg.csv",
         [](sim::Board& b) { ::unlink((b.calDir() + "/calTrg.csv").c_str()); },
         {{kDownloadLine, 1}}},
        {"pulse request with a heartbeat; all three lines rise during the pulse",
         [](sim::Board& b) {
             spit(b.ramdisk() + "/gpio17.txt", "");
             spit(b.calDir() + "/calTrg.csv", values(36, 8));
             b.queueRead(pattern(80, 13));
             // The replies from here on expect the second heartbeat to be served before the
             // read-back, although the edges below are raised in the opposite order.
             b.queueRead(pattern(80, 14));
             b.queueRead(pattern(234, 15));
             b.queueRead(pattern(234, 16));
             b.queueRead(pattern(72, 17));
             // Raised while the daemon sleeps through the pulse, so the next pass finds all three.
             b.onSleep = [&b](long us) {
                 if (us != kPulseUs)
                     return;
                 b.onSleep = nullptr;
                 for (unsigned line : {kDownloadLine, kReadBackLine, kHeartbeatLine})
                     b.edge(line);
             };
         },
         {heartbeat}},
        {"undeletable pulse request",
         [](sim::Board& b) {
             ::mkdir((b.ramdisk() + "/gpio17.txt").c_str(), 0755);
             // A file inside keeps the directory from being removed even by rmdir, so the request
             // also stands during the next step.
             spit(b.ramdisk() + "/gpio17.txt/keep", "");
             b.queueRead(pattern(80, 18));
         },
         {heartbeat}},
        {"heartbeat beside the undeletable request", [](sim::Board& b) { b.queueRead(pattern(80, 19)); }, {heartbeat}},
    };
}

// Every object under root, sorted, with its type; regular files with their content.
void recordTree(const std::string& root, std::ostream& out) {
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        paths.push_back(it->path());
    // Directory iteration has no guaranteed order; without the sort, equal trees could give
    // different records.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        const std::string name = fs::relative(p, root).string();
        // The status of the link itself, not of its target, so a dangling link is recorded as
        // well.
        const fs::file_status st = fs::symlink_status(p);
        if (fs::is_symlink(st)) {
            out << "link " << name << " -> " << fs::read_symlink(p).string() << "\n";
        } else if (fs::is_directory(st)) {
            out << "dir " << name << "\n";
        } else if (fs::is_regular_file(st)) {
            const std::string content = slurp(p.string());
            // The size marks where the content ends, since content may hold newlines; the newline
            // after it is not part of the file.
            out << "file " << name << " " << content.size() << " bytes\n" << content << "\n";
        } else {
            out << "other " << name << "\n";
        }
    }
}

}  // namespace

// Returns 2 for wrong usage and 1 when the daemon does not settle or strace does not start. The
// daemon's own exit status is only recorded.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DAEMON OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string daemon = fs::absolute(argv[1]).string();
    const std::string outDir = argv[2];
    fs::create_directories(outDir);

    sim::Board board;
    board.waitTimeoutMs(kNoIdlePasses);
    spit(board.ramdisk() + "/sets.csv", "10,20,30\n");
    sim::StartOptions options;
    options.pipes = true;
    options.program = daemon;
    board.start(options);
    // Start-up must be over before strace attaches, or a varying part of its writes would land in
    // the trace.
    if (!settled(board, "start-up"))
        return 1;
    // Each write with all its bytes, until the daemon ends.
    helpers::Strace tracer = helpers::attachStrace(
        board.daemonHostPid(0),
        {"-e", "trace=write,writev", "-e", "signal=none", "-s", "1000000", "-o", outDir + "/writes"});
    if (tracer.pid < 0)
        return 1;

    for (const Step& step : scenario()) {
        // Files and replies must be in place before the edge, because the daemon may act on it at
        // once.
        step.prepare(board);
        for (const auto& e : step.edges)
            board.edge(e.first, e.second);
        if (!settled(board, step.what))
            return 1;
    }
    // The daemon is stopped before anything is collected, so its output and files no longer
    // change.
    const int status = board.stop(0, kBoundMs);
    helpers::endStrace(tracer, 0);  // strace ends with the daemon

    std::ofstream(outDir + "/exit-status") << status << "\n";
    std::ofstream(outDir + "/stdout", std::ios::binary) << board.out();
    std::ofstream(outDir + "/stderr", std::ios::binary) << board.err();
    {
        std::ofstream calls(outDir + "/calls");
        for (const std::string& c : board.calls())
            calls << c << "\n";
    }
    {
        std::ofstream transfers(outDir + "/transfers");
        for (const sim::Transfer& t : board.transfers()) {
            // Asked and result differ for a short or failed transfer, as in asked=80 result=40.
            transfers << t.dir << " asked=" << t.asked << " result=" << t.result << ":";
            for (unsigned char byte : t.bytes)
                transfers << " " << static_cast<unsigned>(byte);
            transfers << "\n";
        }
    }
    {
        std::ofstream sleeps(outDir + "/sleeps");
        for (long us : board.sleeps())
            sleeps << us << "\n";
    }
    {
        std::ofstream files(outDir + "/files", std::ios::binary);
        recordTree(board.html(), files);
    }
    std::printf("recorded %s in %s (exit status %d)\n", daemon.c_str(), outDir.c_str(), status);
    return 0;
}
