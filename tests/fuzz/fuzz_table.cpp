// The calibration table reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exchange/byte_csv.h"
#include "mem_file.h"

namespace {
constexpr std::size_t kKeep = 234;  // the largest table
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t fields = 0;
    const std::vector<unsigned char> values = readByteCsv(memFileWith(data, size), kKeep, fields);
    if (values.size() > kKeep || values.size() > fields)
        __builtin_trap();
    // Every comma ends a field, and a field never spans one: at most commas + 1 fields.
    std::size_t commas = 0;
    for (std::size_t i = 0; i < size; ++i)
        commas += data[i] == ',';
    if (fields > commas + 1 || (size > 0 && fields == 0))
        __builtin_trap();
    return 0;
}
