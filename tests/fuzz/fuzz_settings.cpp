// The settings reader over arbitrary bytes: never more than the frame, never a crash.
#include <cstddef>
#include <cstdint>

#include "exchange/byte_csv.h"
#include "mem_file.h"
#include "vadok.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readSettingsFrom(memFileWith(data, size));
    // A file that starts with a line sets every byte; one without leaves txBuf alone.
    return 0;
}
