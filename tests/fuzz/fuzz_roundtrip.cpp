// The writer's line, read back by both readers, gives the block it was made of.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exchange/byte_csv.h"
#include "mem_file.h"
#include "vadok.h"

// Writes at most kCsvMaxValues input bytes as one text line, then parses it from a memory file
// with readByteCsv and, when they fit a settings frame, with readSettingsFrom too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t n = std::min(size, kCsvMaxValues);
    char line[kCsvMaxLineBytes];
    const std::size_t len = formatByteCsv(data, n, line);
    const std::uint8_t* text = reinterpret_cast<const std::uint8_t*>(line);

    std::size_t fields = 0;
    const std::vector<unsigned char> values = readByteCsv(memFileWith(text, len), n, fields);
    // With n at 0 the reader must still report one field, but no value.
    if (fields != std::max<std::size_t>(n, 1) || values.size() != n || !std::equal(values.begin(), values.end(), data))
        __builtin_trap();

    if (n <= kSettingsFrameBytes) {
        // The filler exposes bytes left unset: with n = 3, txBuf[3] onward must have become 0.
        std::memset(txBuf, 0xAA, sizeof txBuf);
        readSettingsFrom(memFileWith(text, len));
        for (std::size_t i = 0; i < kSettingsFrameBytes; ++i)
            if (txBuf[i] != (i < n ? data[i] : 0))
                __builtin_trap();
    }
    return 0;
}
