// Preloaded into a program, counts its heap allocations: malloc, calloc, realloc, the
// aligned forms and operator new. The counts live in the file named by
// VADOK_BENCH_ALLOC_FILE (mapped shared), so another process can read them at any moment;
// without that variable the library only passes the calls on.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "alloc_counts.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

AllocCounts early;  // counts made before the file is mapped
AllocCounts* counts = &early;

using Counter = std::uint64_t AllocCounts::*;

void count(Counter field) {
    __atomic_fetch_add(&(counts->*field), 1, __ATOMIC_RELAXED);
}

__attribute__((constructor)) void mapCounts() {
    const char* path = std::getenv("VADOK_BENCH_ALLOC_FILE");
    if (path == nullptr || *path == '\0')
        return;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, sizeof(AllocCounts)) != 0)
        return;
    void* shared = ::mmap(nullptr, sizeof(AllocCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (shared == MAP_FAILED)
        return;
    AllocCounts* mapped = static_cast<AllocCounts*>(shared);
    *mapped = early;
    counts = mapped;
}

void* alignedAlloc(std::size_t alignment, std::size_t size) {
    count(&AllocCounts::aligned);
    return __libc_memalign(alignment, size);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    count(&AllocCounts::malloc);
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
    count(&AllocCounts::calloc);
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
    count(&AllocCounts::realloc);
    return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    return alignedAlloc(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return alignedAlloc(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = alignedAlloc(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

// operator new is counted as such and takes its memory straight from the C library, so one
// new is one allocation, not two. The library stays free of the C++ runtime (it is also
// preloaded into a C program), so running out of memory aborts instead of throwing.
namespace {

void* counted(std::size_t size) {
    count(&AllocCounts::newed);
    void* p = __libc_malloc(size ? size : 1);
    if (p == nullptr)
        std::abort();
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    return counted(size);
}
void* operator new[](std::size_t size) {
    return counted(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    count(&AllocCounts::newed);
    return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    count(&AllocCounts::newed);
    return __libc_malloc(size ? size : 1);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
