// Peak resident memory of the daemon while it downloads 50 MB calibration files.
#include "board.h"
#include "wiring.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using board::kDownloadLine;
constexpr std::size_t kHugeBytes = 50u << 20;
constexpr int kTimeoutMs = 300000;

// Scans word by word for the kernel's high-water mark of resident memory, which does not fall when
// memory is freed, so a reading after a download still holds the peak reached during it. Gives -1
// when the process has no such entry, as once it is gone.
long peakKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kb = -1;
            status >> kb;
            return kb;
        }
    }
    return -1;
}

void writeValues(const std::string& path, std::size_t n) {
    std::ofstream out(path, std::ios::trunc);
    for (std::size_t i = 0; i < n; ++i)
        out << (i ? "," : "") << i % 256;
    out << "\n";
}

// Writes whole blocks without a final newline, so the file can pass kHugeBytes a little: the
// ten-byte chunk makes blocks of 1048580 bytes, and 50 of them come to 52429000, 200 over.
void writeRepeated(const std::string& path, const std::string& chunk) {
    std::string block;
    while (block.size() < (1u << 20))
        block += chunk;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < kHugeBytes; done += block.size())
        out << block;
}

bool download(sim::Board& board, double& seconds) {
    const auto begin = std::chrono::steady_clock::now();
    // Taken before the edge: a count read afterwards could already include the wait that ends the
    // download, and waitFor would then look for one more.
    const int before = board.waits();
    board.edge(kDownloadLine);
    const bool done =
        board.waitFor([&] { return board.waitsLocked(0) > before; }, kTimeoutMs) && board.settle(0, kTimeoutMs);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return done;
}

}  // namespace

int main() {
    sim::Board board;
    const std::string cal = board.calDir();
    writeValues(cal + "/lc.csv", 234);
    writeValues(cal + "/ph.csv", 72);
    writeValues(cal + "/calTrg.csv", 36);

    board.start();
    if (!board.settle()) {
        std::fprintf(stderr, "daemon never reached its wait\n%s", board.err().c_str());
        return 1;
    }
    const pid_t pid = board.daemonHostPid();
    const long startKb = peakKb(pid);
    std::printf("peak after start-up: %ld kB\n", startKb);

    // The order affects the figures: the second file's growth shows only what it needs beyond the
    // first. With peaks of 9000 kB and then a need of 8000, it prints 0.
    const struct {
        const char* name;
        const char* chunk;
    } files[] = {{"one endless field", "1234567890"}, {"many valid values", "100,"}};
    long lastKb = startKb;
    for (const auto& f : files) {
        writeRepeated(cal + "/sc.csv", f.chunk);
        double seconds = 0;
        if (!download(board, seconds)) {
            std::fprintf(stderr, "download of %s did not finish\n", f.name);
            return 1;
        }
        const long kb = peakKb(pid);
        std::printf("50 MB sc.csv, %s: peak %ld kB before, %ld kB after, growth %ld kB (%.2f s)\n", f.name, lastKb, kb,
                    kb - lastKb, seconds);
        lastKb = kb;
    }
    std::printf("total growth over start-up: %ld kB\n", lastKb - startKb);

    // Stopped only after the last peakKb, which needs the process alive.
    board.stop();
    std::printf("daemon output:\n%s", board.out().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s", board.err().c_str());
    return 0;
}
