// The counts kept by the allocation counter (alloc_count.cpp), as its file holds them.
#pragma once

#include <cstdint>

struct AllocCounts {
    std::uint64_t malloc;
    std::uint64_t calloc;
    std::uint64_t realloc;
    std::uint64_t aligned;
    std::uint64_t newed;  // operator new, all forms
};

inline std::uint64_t totalAllocs(const AllocCounts& c) {
    return c.malloc + c.calloc + c.realloc + c.aligned + c.newed;
}
