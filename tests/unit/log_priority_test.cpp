// The priorities the journal gets for the daemon's lines on standard error.
#include "daemon/log_priority.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Checks which priority prefix a line of error text gets and whether it reaches the output of a
// real process. A table of lines goes straight to priorityOfErrorLine, while two further tests
// fork a child that calls setUpStderr, writes through std::cerr and perror, and hands its output
// back over a pipe. Those two differ in the file JOURNAL_STREAM names.
struct Case {
    const char* line;
    const char* prefix;
};

// Every line the daemon writes to standard error: failures are err, what it goes on from
// with a default is warning.
const Case kLines[] = {
    {"Failed to open GPIO chip\n", "<3>"},
    {"Failed to get line 17\n", "<3>"},
    {"Failed to request line as output\n", "<3>"},
    {"Failed to read line value\n", "<4>"},
    {"Failed to get one or more GPIO lines\n", "<3>"},
    {"Failed to request GPIO events with pull-down\n", "<3>"},
    {"Failed to open I2C device\n", "<3>"},
    {"Failed to set I2C slave address\n", "<3>"},
    {"poll: Interrupted system call\n", "<3>"},
    {"gpiod_line_get_value: Input/output error\n", "<3>"},
    {"unlink: Is a directory\n", "<4>"},
    {"sigprocmask: Invalid argument\n", "<4>"},
    {"signalfd: Too many open files\n", "<4>"},
    {"GPIO27 event descriptor reported an error or hang-up → stopping\n", "<3>"},
    {"I2C read error\n", "<3>"},
    {"Failed to open status.csv for writing\n", "<3>"},
    {"Error: write failed \n", "<3>"},
    {"Warning: sets.csv not found, using default values\n", "<4>"},
    {"Warning: outcomes.csv not written: rename: No space left on device\n", "<4>"},
    {"write: Remote I/O error\n", "<3>"},
    {"sc I2C read error\n", "<3>"},
    {"Failed to open lc.csv for writing\n", "<3>"},
    {"Error: ph write failed \n", "<3>"},
    {"Failed to open calTrg.csv for reading\n", "<3>"},
    {"sc.csv does not contain enough data\n", "<3>"},
    {"lc I2C write error\n", "<3>"},
};

// The level hangs on the text, not on its form: the poll and unlink lines both look like perror
// output, yet the first expects <3> and the second <4>.
TEST(LogPriority, every_stderr_line_has_its_level) {
    for (const Case& c : kLines)
        EXPECT_STREQ(priorityOfErrorLine(c.line, std::strlen(c.line)), c.prefix) << c.line;
}

// Runs the daemon's way of writing standard error in a child whose standard error is a
// pipe, with JOURNAL_STREAM naming that pipe or another file; returns what the pipe got.
std::string stderrOfChild(bool streamIsStderr) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // setUpStderr and setenv act on the whole process, so a child runs them and the test runner's
    // standard error stays untouched.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        struct stat st;
        // The variable is built as device:inode. With false it carries the numbers of standard
        // input, so it is well formed but names a file other than the pipe.
        fstat(streamIsStderr ? STDERR_FILENO : STDIN_FILENO, &st);
        const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        setUpStderr();
        // Three insertions make up one line, and the expected text has a single <3> at its start,
        // so a prefix per insertion would fail.
        std::cerr << "Failed to open "
                  << "sc"
                  << ".csv for writing" << std::endl;
        std::cerr << "Warning: sets.csv not found, using default values" << std::endl;
        errno = EISDIR;
        std::perror("unlink");
        std::cerr << "I2C read error\n";
        // _exit skips exit handlers and the flushing of stdio buffers copied by fork, which could
        // print the runner's pending output twice.
        _exit(0);
    }
    // While the parent holds a write end, read never returns 0 and the loop below would hang.
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return got;
}

TEST(LogPriority, lines_carry_their_prefix_where_stderr_is_the_journal) {
    EXPECT_EQ(stderrOfChild(true),
              "<3>Failed to open sc.csv for writing\n"
              "<4>Warning: sets.csv not found, using default values\n"
              "<4>unlink: Is a directory\n"
              "<3>I2C read error\n");
}

TEST(LogPriority, output_is_unchanged_where_stderr_is_not_the_journal) {
    EXPECT_EQ(stderrOfChild(false),
              "Failed to open sc.csv for writing\n"
              "Warning: sets.csv not found, using default values\n"
              "unlink: Is a directory\n"
              "I2C read error\n");
}

}  // namespace
