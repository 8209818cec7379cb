// The cost of a heartbeat: the unchanged daemon beside the minimal reference program, each on
// its own simulated board with a living MSP and standard output on a pipe, measured in turns.
// Prints for both: CPU per heartbeat (from /proc/PID/schedstat) and the ratio as the median of
// pairs measured in alternating rounds, system calls per heartbeat by name (strace -c), the
// latency from the edge to the first bus transaction and to the settings write, heap
// allocations (a counting preload), RssAnon idle and after 100,000 heartbeats, and wake-ups
// per second when idle. bench/README.md tells how each is taken.
//   vadok_bench_heartbeat [--pairs N] [--block N] [--quick] [--cpu-only] [--daemon PATH] [--callgrind N]
#include "alloc_counts.h"
#include "board.h"
#include "files.h"
#include "percentile.h"
#include "strace.h"
#include "wiring.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using board::kDownloadLine;
using board::kHeartbeatLine;
using board::kReadBackLine;
constexpr int kBoundMs = 30000;
constexpr int kIdleSeconds = 5;

struct Settings {
    int pairs = 9;     // pairs of CPU blocks, at least 5
    int block = 2000;  // heartbeats of each program per pair; pairs * block latencies each
    int warmUp = 200;
    int traced = 1000;   // heartbeats under strace
    int total = 100000;  // heartbeats before the last RssAnon
    int callgrind = 0;   // heartbeats under callgrind instead of the measurements
    bool quick = false;
    bool cpuOnly = false;                     // only the CPU pairs and the latencies
    std::string daemon = VADOK_BENCH_DAEMON;  // --daemon: a daemon of another build
};

// The measured programs run on one processor of their own, the same for both, so that neither
// meets another's caches or clock; this process and its board threads keep the others.
int measuredCpu = -1;

void placeThisProcess() {
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2)
        return;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
        if (CPU_ISSET(c, &all)) {
            measuredCpu = c;
            break;
        }
    }
    CPU_CLR(measuredCpu, &all);
    ::sched_setaffinity(0, sizeof all, &all);
}

void placeMeasured(pid_t pid) {
    if (measuredCpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(measuredCpu, &one);
    ::sched_setaffinity(pid, sizeof one, &one);
}

std::int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The status frame of heartbeat k: values of one, two and three digits, changing every time.
std::vector<unsigned char> statusFrame(long k) {
    std::vector<unsigned char> frame(80);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>(k * 29 + i * 13 + (i * i) % 7);
    return frame;
}

// The settings file a front end writes: twenty values and a newline.
const char kSettings[] = "12,0,255,7,100,42,3,99,250,1,64,128,10,200,5,77,31,0,9,180\n";

using helpers::slurp;

std::int64_t cpuNs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    std::int64_t ns = -1;
    in >> ns;
    return ns;
}

long statusKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (in >> word) {
        if (word == key + ":") {
            long kb = -1;
            in >> kb;
            return kb;
        }
    }
    return -1;
}

// One program under measurement on its own board.
struct Subject {
    std::string name;
    std::string program;
    std::unique_ptr<sim::Board> board;
    pid_t pid = -1;
    std::string allocPath;
    const AllocCounts* allocs = nullptr;
    long heartbeats = 0;
    std::atomic<std::int64_t> firstBusNs{0};
    std::atomic<std::int64_t> settingsNs{0};
    std::vector<double> busUs, settingsUs, cpuUs;
    std::uint64_t startAllocs = 0, steadyAllocs = 0, readBackAllocs = 0, downloadAllocs = 0;
    long steadyHeartbeats = 0;
    long rssIdleKb = -1, rssWarmKb = -1, rssAfterKb = -1;
    long rssAfterHeartbeats = 0;
    double idleWakeups = -1;                 // not measured
    std::map<std::string, double> syscalls;  // per heartbeat
    bool traced = false;
};

std::string tail(const std::string& text, std::size_t n = 2000) {
    return text.size() > n ? "..." + text.substr(text.size() - n) : text;
}

[[noreturn]] void fail(const Subject& s, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", s.name.c_str(), what.c_str());
    if (s.board) {
        std::fprintf(stderr, "its standard output:\n%s\nits standard error:\n%s\nthe last calls:\n",
                     tail(s.board->out(0)).c_str(), tail(s.board->err(0)).c_str());
        const std::vector<std::string> calls = s.board->calls(0);
        for (std::size_t i = calls.size() > 20 ? calls.size() - 20 : 0; i < calls.size(); ++i)
            std::fprintf(stderr, "  %s\n", calls[i].c_str());
    }
    std::exit(1);
}

void start(Subject& s, const std::string& scratch, const std::string& launchProgram) {
    s.board = std::make_unique<sim::Board>();
    const std::string ramdisk = s.board->ramdisk();
    std::ofstream(ramdisk + "/sets.csv") << kSettings;
    s.board->onRead = [&s](std::size_t asked) {
        std::int64_t expected = 0;
        s.firstBusNs.compare_exchange_strong(expected, nowNs());
        std::vector<unsigned char> frame = statusFrame(s.heartbeats);
        frame.resize(asked);
        return sim::BusAnswer{static_cast<long>(asked), 0, frame};
    };
    s.board->onWrite = [&s](const std::vector<unsigned char>& bytes) {
        s.settingsNs = nowNs();
        return sim::BusAnswer{static_cast<long>(bytes.size()), 0, {}};
    };
    s.allocPath = scratch + "/" + s.name + ".allocs";
    ::unlink(s.allocPath.c_str());
    ::setenv("VADOK_BENCH_ALLOC_FILE", s.allocPath.c_str(), 1);
    sim::StartOptions options;
    options.pipes = true;  // as under a service manager's journal
    options.program = launchProgram;
    options.preload = VADOK_BENCH_ALLOCS;
    s.board->start(options);
    if (!s.board->settle(0, kBoundMs))
        fail(s, "did not reach its wait");
    s.pid = s.board->daemonHostPid(0);
    if (s.pid <= 0)
        fail(s, "no process id");
    placeMeasured(s.pid);
    const int fd = ::open(s.allocPath.c_str(), O_RDONLY);
    void* map = fd >= 0 ? ::mmap(nullptr, sizeof(AllocCounts), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0)
        ::close(fd);
    if (map == MAP_FAILED)
        fail(s, "the allocation counter left no file at " + s.allocPath);
    s.allocs = static_cast<const AllocCounts*>(map);
    s.startAllocs = totalAllocs(*s.allocs);
}

std::uint64_t allocsNow(const Subject& s) {
    AllocCounts c;
    std::memcpy(&c, s.allocs, sizeof c);
    return totalAllocs(c);
}

// One heartbeat: the edge, then the daemon back in its wait with the edge taken.
void heartbeat(Subject& s, bool record) {
    s.firstBusNs = 0;
    s.settingsNs = 0;
    const std::int64_t edgeNs = nowNs();
    s.board->edge(kHeartbeatLine);
    if (!s.board->settle(0, kBoundMs))
        fail(s, "did not come back from heartbeat " + std::to_string(s.heartbeats));
    ++s.heartbeats;
    if (record) {
        s.busUs.push_back(static_cast<double>(s.firstBusNs - edgeNs) / 1000.0);
        s.settingsUs.push_back(static_cast<double>(s.settingsNs - edgeNs) / 1000.0);
    }
}

// CPU time of n heartbeats, in nanoseconds.
std::int64_t cpuOf(Subject& s, int n) {
    const std::int64_t before = cpuNs(s.pid);
    for (int i = 0; i < n; ++i)
        heartbeat(s, true);
    return cpuNs(s.pid) - before;
}

// One pair: block heartbeats of each program, in rounds of kRound that take turns, so that
// both meet the same state of the machine. CPU per heartbeat of each, in microseconds.
constexpr int kRound = 100;

std::pair<double, double> cpuPair(Subject& a, Subject& b, int block) {
    std::int64_t ta = 0, tb = 0;
    for (int done = 0, round = 0; done < block; done += kRound, ++round) {
        const int n = std::min(kRound, block - done);
        if (round % 2 == 0) {
            ta += cpuOf(a, n);
            tb += cpuOf(b, n);
        } else {
            tb += cpuOf(b, n);
            ta += cpuOf(a, n);
        }
    }
    return {static_cast<double>(ta) / 1000.0 / block, static_cast<double>(tb) / 1000.0 / block};
}

// strace -c on the running process for n heartbeats; calls per heartbeat by name.
bool traceSyscalls(Subject& s, int n, const std::string& scratch) {
    const std::string out = scratch + "/" + s.name + ".strace";
    helpers::Strace tracer = helpers::attachStrace(s.pid, {"-c", "-f", "-o", out});
    if (tracer.pid < 0)
        return false;
    for (int i = 0; i < n; ++i)
        heartbeat(s, false);
    helpers::endStrace(tracer, SIGINT);
    std::istringstream table(slurp(out));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word)
            w.push_back(word);
        if (w.size() < 5 || w[0][0] == '%' || w[0][0] == '-' || w.back() == "total")
            continue;
        s.syscalls[w.back()] = std::atof(w[3].c_str()) / n;
    }
    s.traced = true;
    return true;
}

// Waits begun per second while nothing happens, from one wait's start to another's about
// kIdleSeconds later.
void measureIdle(Subject& s) {
    const auto nextWait = [&s](int after) {
        if (!s.board->waitFor([&] { return s.board->waitsLocked(0) > after; }, kBoundMs))
            fail(s, "began no wait while idle");
        return std::make_pair(s.board->waits(0), std::chrono::steady_clock::now());
    };
    const auto first = nextWait(s.board->waits(0));
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds) - std::chrono::milliseconds(500));
    const auto last = nextWait(s.board->waits(0));
    const double seconds = std::chrono::duration<double>(last.second - first.second).count();
    s.idleWakeups = (last.first - first.first) / seconds;
}

// Every byte either program wrote to standard output, once the board has drained it.
std::string drainedOut(Subject& s) {
    std::string last = s.board->out(0);
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string now = s.board->out(0);
        if (now.size() == last.size())
            return now;
        last.swap(now);
    }
    return last;
}

// Allocations made by one confirmed exchange on a line, once the daemon is back in its wait.
std::uint64_t exchangeAllocs(Subject& s, unsigned line) {
    const std::uint64_t before = allocsNow(s);
    s.board->edge(line);
    if (!s.board->settle(0, kBoundMs))
        fail(s, "did not come back from the exchange on line " + std::to_string(line));
    return allocsNow(s) - before;
}

void writeCalibration(const sim::Board& board) {
    const struct {
        const char* name;
        int values;
    } tables[] = {{"sc.csv", 234}, {"lc.csv", 234}, {"ph.csv", 72}, {"calTrg.csv", 36}};
    for (const auto& t : tables) {
        std::ofstream out(board.calDir() + "/" + t.name);
        for (int i = 0; i < t.values; ++i)
            out << (i ? "," : "") << (i * 7) % 256;
        out << "\n";
    }
}

std::string machine() {
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    ::uname(&u);
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, Linux " + u.release + " " +
           u.machine;
}

void printReport(const Subject& d, const Subject& r, const std::vector<double>& ratios, const Settings& cfg) {
    std::printf("\nmachine: %s\n", machine().c_str());
    std::printf(
        "%d pairs of %d heartbeats each, taking turns every %d; standard output on a pipe; measured on "
        "processor %d\n\n",
        cfg.pairs, cfg.block, kRound, measuredCpu);
    std::printf("%-46s %14s %14s\n", "", d.name.c_str(), r.name.c_str());
    std::printf("%-46s %14.2f %14.2f\n", "CPU per heartbeat, median of blocks (us)", bench::percentile(d.cpuUs, 0.5),
                bench::percentile(r.cpuUs, 0.5));
    std::printf("%-46s %14.3f\n", "CPU ratio, median of pairs", bench::percentile(ratios, 0.5));
    std::printf("%-46s ", "  ratio of each pair");
    for (double x : ratios)
        std::printf(" %.3f", x);
    std::printf("\n");
    for (const auto& l : bench::latencyRows(d, r, "transaction"))
        std::printf("%-46s %14.1f %14.1f\n", l.what.c_str(), bench::percentile(l.daemon, l.p),
                    bench::percentile(l.reference, l.p));
    std::printf("%-46s %14.3f\n", "p99 edge to bus ratio",
                bench::percentile(d.busUs, 0.99) / std::max(bench::percentile(r.busUs, 0.99), 1e-9));
    std::printf("%-46s %14zu %14zu\n", "  latency samples", d.busUs.size(), r.busUs.size());
    std::printf("%-46s %14.4f %14.4f\n", "heap allocations per steady heartbeat",
                static_cast<double>(d.steadyAllocs) / static_cast<double>(std::max(1L, d.steadyHeartbeats)),
                static_cast<double>(r.steadyAllocs) / static_cast<double>(std::max(1L, r.steadyHeartbeats)));
    std::printf("%-46s %14llu %14llu\n", "  over steady heartbeats, in all",
                static_cast<unsigned long long>(d.steadyAllocs), static_cast<unsigned long long>(r.steadyAllocs));
    std::printf("%-46s %14llu %14llu\n", "  counted during start-up", static_cast<unsigned long long>(d.startAllocs),
                static_cast<unsigned long long>(r.startAllocs));
    std::printf("%-46s %14llu %14s\n", "  counted during one read-back",
                static_cast<unsigned long long>(d.readBackAllocs), "-");
    std::printf("%-46s %14llu %14s\n", "  counted during one download",
                static_cast<unsigned long long>(d.downloadAllocs), "-");
    std::printf("%-46s %14ld %14ld\n", "RssAnon idle after start-up (kB)", d.rssIdleKb, r.rssIdleKb);
    std::printf("%-46s %14ld %14ld\n", ("RssAnon after " + std::to_string(cfg.warmUp) + " heartbeats (kB)").c_str(),
                d.rssWarmKb, r.rssWarmKb);
    std::printf("%-46s %14ld %14ld\n",
                ("RssAnon after " + std::to_string(d.rssAfterHeartbeats) + " heartbeats (kB)").c_str(), d.rssAfterKb,
                r.rssAfterKb);
    if (d.idleWakeups >= 0 && r.idleWakeups >= 0)
        std::printf("%-46s %14.2f %14.2f\n", "wake-ups per idle second (waits begun)", d.idleWakeups, r.idleWakeups);
    if (d.traced && r.traced) {
        std::printf("\nsystem calls per heartbeat (strace -c, %d heartbeats; the simulator's forwarding included)\n",
                    cfg.traced);
        std::map<std::string, std::pair<double, double>> names;
        for (const auto& c : d.syscalls)
            names[c.first].first = c.second;
        for (const auto& c : r.syscalls)
            names[c.first].second = c.second;
        double td = 0, tr = 0;
        for (const auto& n : names) {
            std::printf("  %-44s %14.2f %14.2f\n", n.first.c_str(), n.second.first, n.second.second);
            td += n.second.first;
            tr += n.second.second;
        }
        std::printf("  %-44s %14.2f %14.2f\n", "total", td, tr);
    }
}

void usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--pairs N (>= 5)] [--block N] [--quick] [--cpu-only] [--daemon PATH] [--callgrind N]\n",
                 self);
    std::exit(2);
}

// Instructions per function from a callgrind output file, as callgrind_annotate sums them.
std::map<std::string, double> callgrindCounts(const std::string& out) {
    std::map<std::string, double> counts;
    const std::string text = "callgrind_annotate --threshold=100 --inclusive=no --auto=no " + out + " 2>/dev/null";
    FILE* p = ::popen(text.c_str(), "r");
    if (p == nullptr)
        return counts;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string l = line;
        const std::size_t first = l.find_first_not_of(' ');
        if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(l[first])))
            continue;
        const std::size_t space = l.find(' ', first);
        std::string number = l.substr(first, space - first);
        number.erase(std::remove(number.begin(), number.end(), ','), number.end());
        std::string name = l.substr(l.find_first_not_of(' ', space));
        if (name[0] == '(')  // the share of the total
            name = name.substr(name.find_first_not_of(' ', name.find(')') + 1));
        while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
            name.pop_back();
        if (name.rfind("PROGRAM TOTALS", 0) == 0)
            name = "(total)";
        counts[name] += std::atof(number.c_str());
    }
    ::pclose(p);
    return counts;
}

// Instructions per function of one program over the given number of heartbeats, start-up and
// end included: the program runs under callgrind on a board of its own.
std::map<std::string, double> callgrindRun(const std::string& scratch, const char* which, const std::string& program,
                                           int heartbeats) {
    // A script that starts it under callgrind (the board starts a program without arguments).
    const std::string wrapper = scratch + "/callgrind-" + which + "-" + std::to_string(heartbeats);
    const std::string out = wrapper + ".out";
    std::ofstream(wrapper) << "#!" << VADOK_BENCH_UNDER_CALLGRIND << " " << program << "\n";
    ::chmod(wrapper.c_str(), 0755);
    Subject s;
    s.name = which;
    start(s, scratch, wrapper);
    for (int i = 0; i < heartbeats; ++i)
        heartbeat(s, false);
    s.board->stop(0, kBoundMs);
    if (::access(out.c_str(), R_OK) != 0)
        fail(s, "callgrind left no " + out);
    return callgrindCounts(out);
}

// Both programs under callgrind: the instructions one steady heartbeat costs, per function,
// as the difference between a run of few heartbeats and one of n more.
int runCallgrind(const std::string& scratch, const std::string& daemon, int n) {
    constexpr int kFew = 20;
    for (const char* which : {"vadok", "reference"}) {
        const std::string program = std::string(which) == "vadok" ? daemon : VADOK_BENCH_REFERENCE;
        const std::map<std::string, double> few = callgrindRun(scratch, which, program, kFew);
        const std::map<std::string, double> many = callgrindRun(scratch, which, program, kFew + n);
        std::vector<std::pair<double, std::string>> perBeat;
        for (const auto& f : many) {
            const auto base = few.find(f.first);
            const double d = (f.second - (base == few.end() ? 0 : base->second)) / n;
            if (d >= 0.5 || d <= -0.5)
                perBeat.push_back({d, f.first});
        }
        std::sort(perBeat.rbegin(), perBeat.rend());
        std::printf("\n=== %s: instructions per heartbeat by function (runs of %d and %d heartbeats) ===\n", which,
                    kFew, kFew + n);
        for (const auto& f : perBeat)
            std::printf("%12.0f  %s\n", f.first, f.second.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc)
            cfg.pairs = std::atoi(argv[++i]);
        else if (a == "--block" && i + 1 < argc)
            cfg.block = std::atoi(argv[++i]);
        else if (a == "--callgrind" && i + 1 < argc)
            cfg.callgrind = std::atoi(argv[++i]);
        else if (a == "--quick")
            cfg.quick = true;
        else if (a == "--cpu-only")
            cfg.cpuOnly = true;
        else if (a == "--daemon" && i + 1 < argc)
            cfg.daemon = argv[++i];
        else
            usage(argv[0]);
    }
    if (cfg.quick) {
        // A smoke run: every phase, few heartbeats; the figures mean little.
        cfg.pairs = 5;
        cfg.block = 20;
        cfg.warmUp = 10;
        cfg.traced = 20;
        cfg.total = 400;
    }
    if (cfg.pairs < 5 || cfg.block < 1)
        usage(argv[0]);
    char* daemonPath = ::realpath(cfg.daemon.c_str(), nullptr);  // the daemon starts elsewhere
    if (daemonPath == nullptr) {
        std::perror(cfg.daemon.c_str());
        return 1;
    }
    cfg.daemon = daemonPath;
    std::free(daemonPath);
    placeThisProcess();
    char scratchTemplate[] = "/tmp/vadok-bench-XXXXXX";
    const char* tmp = ::mkdtemp(scratchTemplate);
    if (tmp == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string scratch = tmp;
    if (cfg.callgrind > 0)
        return runCallgrind(scratch, cfg.daemon, cfg.callgrind);

    Subject daemon, reference;
    daemon.name = "vadok";
    daemon.program = cfg.daemon;
    reference.name = "reference";
    reference.program = VADOK_BENCH_REFERENCE;
    std::printf("starting %s and %s\n", daemon.program.c_str(), reference.program.c_str());
    std::fflush(stdout);
    for (Subject* s : {&daemon, &reference}) {
        start(*s, scratch, s->program);
        s->rssIdleKb = statusKb(s->pid, "RssAnon");
    }
    if (!cfg.quick && !cfg.cpuOnly) {
        for (Subject* s : {&daemon, &reference})
            measureIdle(*s);
    }

    for (Subject* s : {&daemon, &reference}) {
        for (int i = 0; i < cfg.warmUp; ++i)
            heartbeat(*s, false);
        s->rssWarmKb = statusKb(s->pid, "RssAnon");
    }

    std::uint64_t allocsBefore[2] = {allocsNow(daemon), allocsNow(reference)};
    long beatsBefore[2] = {daemon.heartbeats, reference.heartbeats};
    std::vector<double> ratios;
    for (int p = 0; p < cfg.pairs; ++p) {
        const std::pair<double, double> cpu = cpuPair(daemon, reference, cfg.block);
        const double d = cpu.first, r = cpu.second;
        daemon.cpuUs.push_back(d);
        reference.cpuUs.push_back(r);
        ratios.push_back(d / r);
        std::printf("pair %d: vadok %.2f us, reference %.2f us per heartbeat, ratio %.3f\n", p + 1, d, r, d / r);
        std::fflush(stdout);
    }
    daemon.steadyAllocs = allocsNow(daemon) - allocsBefore[0];
    reference.steadyAllocs = allocsNow(reference) - allocsBefore[1];
    daemon.steadyHeartbeats = daemon.heartbeats - beatsBefore[0];
    reference.steadyHeartbeats = reference.heartbeats - beatsBefore[1];

    if (cfg.cpuOnly) {
        printReport(daemon, reference, ratios, cfg);
        return 0;
    }
    // Before strace ever attaches: its stops touch the stack.
    for (Subject* s : {&daemon, &reference}) {
        while (s->heartbeats < cfg.total)
            heartbeat(*s, false);
        s->rssAfterKb = statusKb(s->pid, "RssAnon");
        s->rssAfterHeartbeats = s->heartbeats;
    }

    for (Subject* s : {&daemon, &reference})
        traceSyscalls(*s, cfg.traced, scratch);

    // The same work: the same console output and the same files.
    const bool sameOut = drainedOut(daemon) == drainedOut(reference);
    bool sameFiles = true;
    for (const char* f : {"/status.csv", "/sets.ack", "/sets.csv"})
        sameFiles = sameFiles && slurp(daemon.board->ramdisk() + f) == slurp(reference.board->ramdisk() + f);

    // The counter counts: the daemon's read-back and download allocate.
    writeCalibration(*daemon.board);
    daemon.readBackAllocs = exchangeAllocs(daemon, kReadBackLine);
    daemon.downloadAllocs = exchangeAllocs(daemon, kDownloadLine);

    printReport(daemon, reference, ratios, cfg);
    std::printf("%-46s %14s\n", "same standard output, same files", sameOut && sameFiles ? "yes" : "NO");
    for (Subject* s : {&daemon, &reference})
        s->board->stop(0, kBoundMs);
    return sameOut && sameFiles ? 0 : 1;
}
