// The program that the benchmark tools' board starts is whatever VADOK_BENCH_PROGRAM_LINK
// points at when Board::start() is called: the daemon, the reference, or a daemon from
// another build. One tool at a time holds the link of a build tree.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline const std::string kProgramLink = VADOK_BENCH_PROGRAM_LINK;

inline void lockProgramLink() {
    const std::string dir = kProgramLink.substr(0, kProgramLink.rfind('/'));
    ::mkdir(dir.c_str(), 0755);
    const int fd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "another benchmark tool of this build tree is running\n");
        std::exit(1);
    }
    // fd stays open, and the lock held, until the process ends.
}

// The next start() runs program. Change it again only once that daemon runs (after settle()).
inline void pointProgramLinkAt(const std::string& program) {
    char* resolved = ::realpath(program.c_str(), nullptr);
    if (resolved == nullptr) {
        std::perror(program.c_str());
        std::exit(1);
    }
    const std::string target = resolved;
    std::free(resolved);
    const std::string fresh = kProgramLink + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), kProgramLink.c_str()) != 0) {
        std::perror(kProgramLink.c_str());
        std::exit(1);
    }
}

}  // namespace bench
