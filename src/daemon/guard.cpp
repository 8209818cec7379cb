// Process scan behind the single-instance guard; prints "pid=N" for each match.
#include "daemon/guard.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>

#include "vadok.h"

namespace {
constexpr char kProcDir[] = "/proc";
}

int getProcCntByName(std::string name) {  // NOLINT(performance-unnecessary-value-param): by value, as callers expect
    return countProcsIn(kProcDir, name);
}

int countProcsIn(const std::string& procDir, const std::string& name) {
    DIR* dir = ::opendir(procDir.c_str());
    // A directory that cannot be opened gives 0, the same as no match.
    if (dir == nullptr)
        return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Names that do not start with a number, such as "self" or "..", become 0 and are skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream cmdline(procDir + "/" + entry->d_name + "/cmdline");
        std::string word;
        std::getline(cmdline, word);
        // Empty for a kernel thread, or for a process that ended since the directory was read.
        if (word.empty())
            continue;
        // Arguments are separated by NUL bytes: "/usr/bin/foo\0-x" is cut to "/usr/bin/foo", then
        // to "foo".
        const std::size_t nul = word.find('\0');
        if (nul != std::string::npos)
            word.erase(nul);
        const std::size_t slash = word.rfind('/');
        if (slash != std::string::npos)
            word.erase(0, slash + 1);
        // The calling process is not left out, so it counts itself when its name matches.
        if (word == name) {
            std::cout << "pid=" << pid;
            endLogLine(std::cout);
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}
