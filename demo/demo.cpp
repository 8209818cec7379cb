// vadok-demo: the unchanged daemon on the simulated board, with a living MSP behind the bus.
//   vadok-demo DIR [--seconds N] [--script] [--port N] [--web SERVER [ARGS...]]
// DIR is what the daemon sees as /var/www/html. Triggers by key (r, d, p, q) or by touching
// files in the control folder DIR.vadok-demo, which belongs to that web folder alone; see usage()
// and the hints printed at start. The same folder stops, kills, hangs and starts vadok, or stops
// and starts the web server, while the demo runs, so a front end can be watched while either is
// gone. A vadok that ends unasked (a signal, a crash, an exit of its own) is reported and the
// demo goes on without it until start-vadok.
// With --web, a web server runs beside the daemon for as long as the demo does (web_server.h).
//
// Status frame of this MSP (80 bytes, multi-byte values big-endian):
//   0       frame counter, +1 per heartbeat, wraps at 256
//   1-4     uptime in seconds
//   5-6     temperature in 0.1 degC, drifts between 22.0 and 28.0 over two minutes
//   7       sine, 128 + 127 sin(2 pi t / 20 s)
//   8       settings frames received, wraps
//   9       downloads completed, wraps
//   10      read-backs completed, wraps
//   11      pulses seen on line 17, wraps
//   12-31   the last settings frame received (zeros before the first)
//   32-79   a 48-point sine trace that moves on by one point per heartbeat
#include "board.h"
#include "web_server.h"
#include "wiring.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using board::kDownloadLine;
using board::kHeartbeatLine;
using board::kPulseLine;
using board::kReadBackLine;

constexpr std::size_t kStatusBytes = 80;
constexpr std::size_t kSettingsBytes = 20;
constexpr std::size_t kTraceFirst = 32;

constexpr int kHeartbeatMs = 1000;
constexpr int kTickMs = 100;             // key, signal and control-folder latency
constexpr int kStartMs = 30000;          // longest wait for the daemon's first wait
constexpr int kServeMs = 10000;          // longest wait for one exchange to be served
constexpr int kStopMs = 15000;           // longest wait for the orderly end
constexpr int kScriptDownloadMs = 2000;  // --script: download this long after start
constexpr int kScriptReadBackMs = 4000;  // --script: then a read-back
constexpr double kPi = 3.14159265358979323846;

constexpr std::size_t kShownValues = 8;  // values of a table shown on the console

std::mutex consoleMutex;

// One line of our own on standard output, flushed so it keeps its place among the daemon's lines.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string csv(const std::vector<unsigned char>& bytes, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < bytes.size() && i < n; ++i)
        s += (i ? "," : "") + std::to_string(bytes[i]);
    if (n < bytes.size())
        s += ",...";
    return s;
}

// A calibration table as the MSP keeps it; the first three are also the read-back, in order.
struct Table {
    const char* name;
    bool readBack;
    std::vector<unsigned char> data;
};

std::vector<unsigned char> curve(std::size_t n, double base, double swing, double periods) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(
            std::lround(base + swing * std::sin(2 * kPi * periods * static_cast<double>(i) / static_cast<double>(n))));
    return v;
}

// The living MSP. Its callbacks run on the board thread, the triggers on the main thread.
struct Msp {
    std::mutex m;
    Clock::time_point start = Clock::now();
    std::vector<Table> tables{
        {"sc", true, curve(234, 128, 90, 1)},
        {"lc", true, curve(234, 60, 40, 3)},
        {"ph", true, curve(72, 180, 60, 0.5)},
        {"calTrg", false, curve(36, 20, 15, 2)},
    };
    std::vector<unsigned char> settings = std::vector<unsigned char>(kSettingsBytes, 0);
    bool settingsSeen = false;
    unsigned frames = 0, settingsFrames = 0, downloads = 0, readBacks = 0, pulses = 0;
    // Next table of the read-back or download in progress; SIZE_MAX when none is.
    std::size_t readBackNext = SIZE_MAX, downloadNext = SIZE_MAX;
    bool pulseHigh = false;
    Clock::time_point pulseStart;
};

std::vector<unsigned char> statusFrame(Msp& msp) {
    double t = std::chrono::duration<double>(Clock::now() - msp.start).count();
    auto uptime = static_cast<unsigned long>(t);
    auto tenths = static_cast<unsigned>(std::lround(250 + 30 * std::sin(2 * kPi * t / 120)));
    std::vector<unsigned char> f(kStatusBytes, 0);
    f[0] = static_cast<unsigned char>(msp.frames);
    for (int i = 0; i < 4; ++i)
        f[1 + i] = static_cast<unsigned char>(uptime >> (8 * (3 - i)));
    f[5] = static_cast<unsigned char>(tenths >> 8);
    f[6] = static_cast<unsigned char>(tenths);
    f[7] = static_cast<unsigned char>(std::lround(128 + 127 * std::sin(2 * kPi * t / 20)));
    f[8] = static_cast<unsigned char>(msp.settingsFrames);
    f[9] = static_cast<unsigned char>(msp.downloads);
    f[10] = static_cast<unsigned char>(msp.readBacks);
    f[11] = static_cast<unsigned char>(msp.pulses);
    std::copy(msp.settings.begin(), msp.settings.end(), f.begin() + 12);
    const std::size_t points = kStatusBytes - kTraceFirst;
    for (std::size_t i = 0; i < points; ++i)
        f[kTraceFirst + i] = static_cast<unsigned char>(
            std::lround(128 + 100 * std::sin(2 * kPi * static_cast<double>((i + msp.frames) % points) / points)));
    ++msp.frames;
    return f;
}

// The heartbeat's frames are told from the tables by their length; a table by its place in the
// exchange that the last edge on its line began (a table the daemon skipped is passed over).
std::size_t nextTable(const Msp& msp, std::size_t from, std::size_t bytes, bool readBack) {
    for (std::size_t i = from; i < msp.tables.size(); ++i)
        if ((!readBack || msp.tables[i].readBack) && msp.tables[i].data.size() == bytes)
            return i;
    return SIZE_MAX;
}

sim::BusAnswer mspRead(sim::Board& board, Msp& msp, std::size_t asked) {
    std::unique_lock<std::mutex> lock(msp.m);
    if (asked == kStatusBytes) {
        auto f = statusFrame(msp);
        return {static_cast<long>(f.size()), 0, f};
    }
    std::size_t i = nextTable(msp, msp.readBackNext, asked, true);
    if (i == SIZE_MAX) {
        lock.unlock();
        say("MSP: read of %zu bytes outside any exchange, not answered", asked);
        return {-1, EREMOTEIO, {}};
    }
    const Table& t = msp.tables[i];
    msp.readBackNext = i + 1;
    bool last = msp.readBackNext == msp.tables.size() || !msp.tables[msp.readBackNext].readBack;
    if (last) {
        ++msp.readBacks;
        msp.readBackNext = SIZE_MAX;
    }
    std::vector<unsigned char> bytes = t.data;
    std::string name = t.name;
    lock.unlock();
    say("MSP: read-back: table %s sent, %zu bytes: %s", name.c_str(), bytes.size(), csv(bytes, kShownValues).c_str());
    if (last)
        board.setLevel(kReadBackLine, 0);
    return {static_cast<long>(bytes.size()), 0, bytes};
}

sim::BusAnswer mspWrite(sim::Board& board, Msp& msp, const std::vector<unsigned char>& bytes) {
    std::unique_lock<std::mutex> lock(msp.m);
    const long taken = static_cast<long>(bytes.size());
    if (bytes.size() == kSettingsBytes) {
        ++msp.settingsFrames;
        bool changed = !msp.settingsSeen || bytes != msp.settings;
        msp.settings = bytes;
        msp.settingsSeen = true;
        lock.unlock();
        if (changed)
            say("MSP: settings received: %s", csv(bytes, kSettingsBytes).c_str());
        return {taken, 0, {}};
    }
    std::size_t i = nextTable(msp, msp.downloadNext, bytes.size(), false);
    if (i == SIZE_MAX) {
        lock.unlock();
        say("MSP: write of %zu bytes outside any exchange, not taken", bytes.size());
        return {-1, EREMOTEIO, {}};
    }
    Table& t = msp.tables[i];
    t.data = bytes;
    msp.downloadNext = i + 1;
    bool last = msp.downloadNext == msp.tables.size();
    if (last) {
        ++msp.downloads;
        msp.downloadNext = SIZE_MAX;
    }
    std::string name = t.name;
    lock.unlock();
    say("MSP: download: table %s received, %zu bytes: %s", name.c_str(), bytes.size(),
        csv(bytes, kShownValues).c_str());
    if (last)
        board.setLevel(kDownloadLine, 0);
    return {taken, 0, {}};
}

void lineSet(Msp& msp, unsigned line, int value) {
    if (line != kPulseLine)
        return;
    std::unique_lock<std::mutex> lock(msp.m);
    if (value && !msp.pulseHigh) {
        msp.pulseHigh = true;
        msp.pulseStart = Clock::now();
        ++msp.pulses;
        lock.unlock();
        say("MSP: line 17 HIGH");
    } else if (!value && msp.pulseHigh) {
        msp.pulseHigh = false;
        double s = std::chrono::duration<double>(Clock::now() - msp.pulseStart).count();
        lock.unlock();
        say("MSP: line 17 LOW after %.1f s", s);
    }
}

// A read-back or download, served to its end before anything else is raised. With vadok
// stopped, the line rises and nobody answers.
void raise(sim::Board& board, Msp& msp, unsigned line, int run, bool daemonUp) {
    {
        std::lock_guard<std::mutex> lock(msp.m);
        (line == kReadBackLine ? msp.readBackNext : msp.downloadNext) = 0;
    }
    say("demo: MSP raises line %u (%s)", line, line == kReadBackLine ? "read-back" : "download");
    board.edge(line, 1);
    if (!daemonUp)
        board.setLevel(line, 0);
    else if (!board.settle(run, kServeMs))
        say("demo: the daemon has not finished the exchange yet");
}

void touch(const std::string& path) {
    std::ofstream(path, std::ios::app);
}

bool takeFile(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

// Non-canonical, unechoed keys while the demo runs; the old settings come back on every way out.
struct Keys {
    bool on = false;
    termios saved{};
    Keys() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) < 0)
            return;
        termios t = saved;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        on = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    }
    ~Keys() {
        if (on)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
};

void usage() {
    std::fprintf(stderr,
                 "usage: vadok-demo DIR [--seconds N] [--script] [--port N] [--web SERVER [ARGS...]]\n"
                 "  DIR          folder the daemon sees as /var/www/html\n"
                 "  --seconds N  stop by itself after N seconds\n"
                 "  --script     raise a download %d s after start and a read-back %d s after start\n"
                 "  --port N     the web server's port on 127.0.0.1, kept across restarts (default: a free one)\n"
                 "  --web ...    run this web server beside the daemon, on 127.0.0.1 at that port\n"
                 "               passed as descriptor 3 (LISTEN_FDS), with VADOK_DEMO_WWW=DIR and\n"
                 "               VADOK_DEMO_CONTROL=the control folder; the rest of the line is its command\n",
                 kScriptDownloadMs / 1000, kScriptReadBackMs / 1000);
}

// Starts vadok on the board and waits for its first wait; the run's index, or -1 with a message.
int startDaemon(sim::Board& board) {
    const int run = board.start();
    const auto begun = Clock::now();
    bool ready = false;
    while (!ready && board.running(run) && Clock::now() - begun < std::chrono::milliseconds(kStartMs))
        ready = board.settle(run, kTickMs);
    if (ready)
        return run;
    int st = board.stop(run, kStopMs);
    say("demo: vadok did not come up (exit status %d)", st);
    return -1;
}

// vadok ended without the demo asking: say what its exit status tells of who stopped it.
void sayUnaskedEnd(int status) {
    if (status > 128)
        say("demo: vadok was killed by signal %d (%s), not by the demo", status - 128, strsignal(status - 128));
    else if (status == 0)
        say("demo: vadok exited with status 0, not stopped by the demo: a stop signal from elsewhere, or a "
            "failed wait");
    else
        say("demo: vadok stopped by itself with exit status %d (its last lines above say why)", status);
}

// Sends vadok a signal as the demo's control folder asks; false when its process is not known.
bool signalDaemon(sim::Board& board, int run, int sig) {
    const pid_t pid = board.daemonHostPid(run);
    if (pid <= 0 || kill(pid, sig) < 0) {
        say("demo: cannot send %s to vadok: %s", strsignal(sig),
            pid <= 0 ? "its process is not known" : std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dirArg;
    long seconds = -1;
    long port = 0;
    bool script = false;
    std::vector<std::string> webCommand;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtol(argv[++i], &end, 10);
            if (*end || seconds <= 0) {
                usage();
                return 2;
            }
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end || port <= 0 || port > 65535) {
                usage();
                return 2;
            }
        } else if (a == "--script") {
            script = true;
        } else if (a == "--web" && i + 1 < argc) {
            webCommand.assign(argv + i + 1, argv + argc);
            break;
        } else if (a.size() > 0 && a[0] != '-' && dirArg.empty()) {
            dirArg = a;
        } else {
            usage();
            return 2;
        }
    }
    if (dirArg.empty()) {
        usage();
        return 2;
    }
    mkdir(dirArg.c_str(), 0755);
    char resolved[PATH_MAX];
    if (!realpath(dirArg.c_str(), resolved)) {
        std::fprintf(stderr, "demo: %s: %s\n", dirArg.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string dir = resolved;
    const std::string control = dir + ".vadok-demo";
    mkdir(control.c_str(), 0755);
    const std::string readBackFile = control + "/readback";
    const std::string downloadFile = control + "/download";
    const std::string quitFile = control + "/quit";
    const std::string stopVadokFile = control + "/stop-vadok";
    const std::string startVadokFile = control + "/start-vadok";
    const std::string killVadokFile = control + "/kill-vadok";
    const std::string hangVadokFile = control + "/hang-vadok";
    const std::string continueVadokFile = control + "/continue-vadok";
    const std::string stopWebFile = control + "/stop-web";
    const std::string startWebFile = control + "/start-web";
    for (const std::string& f : {readBackFile, downloadFile, quitFile, stopVadokFile, startVadokFile, killVadokFile,
                                 hangVadokFile, continueVadokFile, stopWebFile, startWebFile})
        takeFile(f);

    // Blocked before the board's thread and the daemon exist, so both inherit the mask: a Ctrl-C
    // reaches the whole process group, but only we act on it, and end the daemon the orderly way.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    Msp msp;
    sim::Board board(dir);
    board.onRead = [&](std::size_t asked) { return mspRead(board, msp, asked); };
    board.onWrite = [&](const std::vector<unsigned char>& bytes) { return mspWrite(board, msp, bytes); };
    board.onSetValue = [&](unsigned line, int value) { lineSet(msp, line, value); };
    board.realSleeps(true);
    board.echoConsole(true);

    demo::WebServer web;
    if (!webCommand.empty() && !demo::startWebServer(web, webCommand, dir, control, static_cast<int>(port)))
        return 1;

    Keys keys;
    if (web.pid > 0)
        say("demo: the demo page will be at http://127.0.0.1:%d/ once vadok is up", web.port);
    say("demo: web directory %s (the daemon sees it as /var/www/html)", dir.c_str());
    say("demo: the MSP raises line 4 every second: ramdisk/status.csv changes, ramdisk/sets.csv is sent");
    if (keys.on)
        say("demo: keys: r read-back (line 22), d download (line 27), p pulse (line 17), q quit");
    say("demo: or: touch %s (read-back), %s (download), %s (quit)", readBackFile.c_str(), downloadFile.c_str(),
        quitFile.c_str());
    say("demo: a pulse: touch %s/ramdisk/gpio17.txt; Ctrl-C stops", dir.c_str());
    say("demo: to watch the page without them: touch %s/stop-vadok (SIGTERM), kill-vadok (SIGKILL), hang-vadok "
        "(SIGSTOP) or stop-web, and start-vadok, continue-vadok (SIGCONT) or start-web",
        control.c_str());
    if (seconds > 0)
        say("demo: stopping by itself after %ld s%s", seconds, script ? ", scripted download and read-back" : "");

    int run = startDaemon(board);
    if (run < 0)
        return 1;
    bool daemonUp = true, webUp = !webCommand.empty();
    bool hung = false;  // vadok stopped by SIGSTOP: it serves nothing until SIGCONT
    say("demo: vadok is waiting for triggers");
    if (web.pid > 0)
        say("demo: web page at http://127.0.0.1:%d/", web.port);

    // The scenario's clock starts once the daemon waits, however long it took to come up.
    const auto t0 = Clock::now();
    auto elapsedMs = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(); };
    long nextHeartbeat = 0;
    bool scriptDownloadDone = false, scriptReadBackDone = false;
    std::string why;  // what made the demo stop vadok
    while (why.empty()) {
        pollfd fds[2] = {{sigFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int n = poll(fds, keys.on ? 2 : 1, kTickMs);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo si;
            why = read(sigFd, &si, sizeof si) == sizeof si ? strsignal(static_cast<int>(si.ssi_signo))
                                                           : std::string("a stop signal");
            why += " received";
            break;
        }
        char key = 0;
        if (n > 0 && keys.on && (fds[1].revents & POLLIN) && read(STDIN_FILENO, &key, 1) != 1)
            why = "the end of standard input";
        if (webUp && demo::webServerEnded(web)) {
            say("demo: the web server ended by itself with exit status %d; the demo stops vadok", web.status);
            if (hung)
                signalDaemon(board, run, SIGCONT);
            say("demo: vadok exited with status %d", board.stop(run, kStopMs));
            return 1;
        }
        if (daemonUp && !board.running(run)) {
            sayUnaskedEnd(board.waitExit(run, kStopMs));
            say("demo: the demo goes on without vadok%s; touch %s to start it again",
                webUp ? " and the web server keeps serving" : "", startVadokFile.c_str());
            daemonUp = false;
            hung = false;
        }
        const bool serving = daemonUp && !hung;
        // About once a second; beats missed while we waited for an exchange are not made up.
        if (elapsedMs() >= nextHeartbeat) {
            board.edge(kHeartbeatLine, 0);
            nextHeartbeat = std::max<long>(nextHeartbeat + kHeartbeatMs, elapsedMs());
        }
        if (key == 'r' || takeFile(readBackFile))
            raise(board, msp, kReadBackLine, run, serving);
        if (key == 'd' || takeFile(downloadFile))
            raise(board, msp, kDownloadLine, run, serving);
        if (key == 'p') {
            touch(dir + "/ramdisk/gpio17.txt");
            say("demo: ramdisk/gpio17.txt created");
        }
        if (script && !scriptDownloadDone && elapsedMs() >= kScriptDownloadMs) {
            scriptDownloadDone = true;
            raise(board, msp, kDownloadLine, run, serving);
        }
        if (script && !scriptReadBackDone && elapsedMs() >= kScriptReadBackMs) {
            scriptReadBackDone = true;
            raise(board, msp, kReadBackLine, run, serving);
        }
        if (takeFile(hangVadokFile) && daemonUp && !hung && signalDaemon(board, run, SIGSTOP)) {
            hung = true;
            say("demo: vadok hangs (SIGSTOP), as asked by %s", hangVadokFile.c_str());
        }
        if (takeFile(continueVadokFile) && hung && signalDaemon(board, run, SIGCONT)) {
            hung = false;
            say("demo: vadok continues (SIGCONT), as asked by %s", continueVadokFile.c_str());
        }
        if (takeFile(killVadokFile) && daemonUp) {
            say("demo: killing vadok (SIGKILL), as asked by %s", killVadokFile.c_str());
            if (signalDaemon(board, run, SIGKILL)) {
                say("demo: vadok exited with status %d", board.waitExit(run, kStopMs));
                daemonUp = false;
                hung = false;
            }
        }
        if (takeFile(stopVadokFile) && daemonUp) {
            say("demo: stopping vadok, as asked by %s", stopVadokFile.c_str());
            if (hung)
                signalDaemon(board, run, SIGCONT);
            hung = false;
            say("demo: vadok exited with status %d", board.stop(run, kStopMs));
            daemonUp = false;
        }
        if (takeFile(startVadokFile) && !daemonUp) {
            say("demo: starting vadok again");
            run = startDaemon(board);
            if (run < 0)
                return 1;
            daemonUp = true;
            say("demo: vadok is waiting for triggers");
        }
        if (takeFile(stopWebFile) && webUp) {
            demo::stopWebServer(web);
            webUp = false;
            say("demo: web server stopped, as asked by %s", stopWebFile.c_str());
        }
        if (takeFile(startWebFile) && !webUp && !webCommand.empty()) {
            if (!demo::startWebServer(web, webCommand, dir, control, web.port)) {
                board.stop(run, kStopMs);
                return 1;
            }
            webUp = true;
            say("demo: web server started again at http://127.0.0.1:%d/", web.port);
        }
        if (!why.empty())
            break;
        if (key == 'q')
            why = "q pressed";
        else if (takeFile(quitFile))
            why = quitFile + " touched";
        else if (seconds > 0 && elapsedMs() >= seconds * 1000)
            why = std::to_string(seconds) + " s are over";
    }
    const bool webRunning = web.pid > 0;
    say("demo: %s: the demo stops %s%s", why.c_str(), webRunning ? "the web server" : "",
        daemonUp ? (webRunning ? " and vadok (SIGTERM)" : "vadok (SIGTERM)") : "");
    if (webRunning) {
        demo::stopWebServer(web);
        say("demo: web server stopped");
    }
    if (!daemonUp) {
        say("demo: vadok was not running; files left in %s", dir.c_str());
        return 0;
    }
    if (hung)
        signalDaemon(board, run, SIGCONT);
    int st = board.stop(run, kStopMs);
    if (st < 0) {
        say("demo: vadok did not stop, killing it");
        return 1;
    }
    say("demo: vadok exited with status %d; files left in %s", st, dir.c_str());
    return st == 0 ? 0 : 1;
}
