// vadok-boot-line-watch LINE VALUE SECONDS: watches one line of /dev/gpiochip0 from outside
// its holder, as fast as the system calls go: whether it is requested (the chip's line
// info, taken before and after the value) and the level gpio-sim's VALUE file gives it.
// Prints each change of state, "SECONDS.NANOS STATE CONSUMER" with the wall clock's time and
// STATE one of held-high, held-low, free-high, free-low; a sample whose two infos differ is
// left out. Ends once the line is free after having been held, or after SECONDS. A line
// that gpio-sim has released returns to its pull, so only a held-low sample shows the level
// its holder set.
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool lineInfo(int chip, unsigned line, gpio_v2_line_info& info) {
    std::memset(&info, 0, sizeof info);
    info.offset = line;
    return ::ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0;
}

double wallClock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vadok-boot-line-watch LINE VALUE SECONDS\n");
        return 2;
    }
    const auto line = static_cast<unsigned>(std::atoi(argv[1]));
    const double end = wallClock() + std::atof(argv[3]);
    const int chip = ::open("/dev/gpiochip0", O_RDONLY | O_CLOEXEC);
    const int value = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (chip < 0 || value < 0) {
        std::perror(chip < 0 ? "/dev/gpiochip0" : argv[2]);
        return 1;
    }
    std::string last;
    bool held = false;
    while (wallClock() < end) {
        gpio_v2_line_info before;
        gpio_v2_line_info after;
        char level = 0;
        if (!lineInfo(chip, line, before) || ::pread(value, &level, 1, 0) != 1 || !lineInfo(chip, line, after)) {
            std::perror("sample");
            return 1;
        }
        const bool usedBefore = (before.flags & GPIO_V2_LINE_FLAG_USED) != 0;
        const bool usedAfter = (after.flags & GPIO_V2_LINE_FLAG_USED) != 0;
        if (usedBefore != usedAfter)
            continue;
        std::string state = std::string(usedBefore ? "held-" : "free-") + (level == '1' ? "high" : "low");
        if (state != last) {
            std::printf("%.6f %s %s\n", wallClock(), state.c_str(), usedBefore ? after.consumer : "-");
            std::fflush(stdout);
            last = state;
        }
        if (usedBefore)
            held = true;
        else if (held)
            return 0;
    }
    return 0;
}
