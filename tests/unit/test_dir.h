// Fresh temporary directory per test, removed with its contents afterwards.
#pragma once

#include "files.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

inline std::string makeTestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vadok-unit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

using helpers::slurp;
using helpers::spit;

// An anonymous in-memory file holding content, read from its start.
struct MemFile {
    explicit MemFile(const std::string& content) : fd(::memfd_create("vadok-test", MFD_CLOEXEC)) {
        std::size_t done = 0;
        while (fd >= 0 && done < content.size()) {
            const ssize_t put = ::write(fd, content.data() + done, content.size() - done);
            if (put <= 0)
                break;
            done += static_cast<std::size_t>(put);
        }
        ::lseek(fd, 0, SEEK_SET);
    }
    ~MemFile() { ::close(fd); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    int fd;
};
