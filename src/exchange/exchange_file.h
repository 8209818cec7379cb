// Opening exchange files safely, and a buffered byte source over a descriptor.
#pragma once

#include <cstddef>

// Opens path for reading only when it is, or links to, a regular file; never waits
// on one. Anything else standing at path is at most opened and closed unread;
// through a symbolic link no FIFO or device is ever opened, not even one swapped in
// while it looks (that needs /proc). A link is followed only while it stays below
// path's folder and on its file system; one that leaves it counts as a file that
// cannot be opened (EXDEV or ELOOP), its target never looked up. Returns the
// descriptor, or -1.
int openExchangeFileForReading(const char* path);

// Creates path as a new regular file for writing (mode narrowed by the umask) or fails:
// whatever stands at the name, a link, a FIFO or a file with other names included, is
// never opened, so nothing is written through it and nothing waits. The caller removes
// what stood there first. Returns the descriptor, or -1 (EEXIST when something is there).
int createExchangeFile(const char* path, unsigned mode);

// Opens path for writing in place, creating it when absent. Refuses a symbolic
// link and anything but a regular file (at most opened and closed untouched), and
// never waits on one. A file that has other names is closed unwritten: the name at
// path is removed and a fresh file created in its place, so the other names keep
// their bytes; where the name cannot be removed, -1. Nothing is truncated.
// Returns the descriptor, or -1.
int openExchangeFileForWriting(const char* path);

// Truncates fd's file and writes text with one write(2) where the system allows,
// so a reader finds it short only during that write. Then closes fd.
// Returns false when a write, the truncation or the close fails.
bool replaceContentAndClose(int fd, const char* text, std::size_t len);

inline constexpr std::size_t kByteSourceBufBytes = 4096;

// No file is read beyond this many bytes, thousands of times what a front end
// writes: a sparse file or an endless one under /proc costs a bounded time.
inline constexpr std::size_t kMaxExchangeFileBytes = std::size_t{8} << 20;

// Reads a descriptor through a fixed buffer, up to kMaxExchangeFileBytes. A read
// error, like the cap, ends the data as if the file ended there.
struct ByteSource {
    int fd;
    std::size_t pos;
    std::size_t len;
    std::size_t taken;  // bytes read from fd so far
    bool ended;
    unsigned char buf[kByteSourceBufBytes];
};

inline constexpr int kEndOfData = -1;

void startByteSource(ByteSource& src, int fd);
// Reads the next piece of the file into an emptied buffer; false at the end of the data.
bool refillByteSource(ByteSource& src);

// The next byte without consuming it, or kEndOfData. Inline: the readers take every byte
// through it.
inline int peekByte(ByteSource& src) {
    if (src.pos == src.len && !refillByteSource(src))
        return kEndOfData;
    return src.buf[src.pos];
}

// The next byte, consumed, or kEndOfData.
inline int takeByte(ByteSource& src) {
    const int c = peekByte(src);
    if (c != kEndOfData)
        ++src.pos;
    return c;
}
