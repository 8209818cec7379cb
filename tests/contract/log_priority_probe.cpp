// Writes each line of its input to standard error the daemon's way (setUpStderr), with
// standard error named as the journal's stream, so that each comes out with the prefix the
// daemon gives it; for check_log_priorities.py.
#include "daemon/log_priority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main() {
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0)
        return 1;
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    setUpStderr();
    std::string line;
    while (std::getline(std::cin, line))
        std::cerr << line << '\n';
    return 0;
}
