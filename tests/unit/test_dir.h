// Fresh temporary directory per test, removed with its contents afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

inline std::string makeTestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vadok-unit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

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
