// Read-back of the sc, lc and ph tables from the MSP into the ramdisk files.
#include "msp/cal_readback.h"

#include <cstddef>
#include <iostream>
#include <unistd.h>

#include "exchange/byte_csv.h"
#include "exchange/paths.h"
#include "msp/catalogue.h"
#include "msp/transfer.h"
#include "vadok.h"

namespace {

// One table the MSP sends back: its name gives the file and the messages.
struct ReadBackTable {
    const char* name;
    std::size_t bytes;
    const char* path;
    useconds_t pauseAfterUs;  // 0: none
};

constexpr useconds_t kReadBackPauseUs = 3000;

constexpr ReadBackTable kReadBackTables[] = {
    {"sc", kScTableBytes, kReadBackScPath, kReadBackPauseUs},
    {"lc", kLcTableBytes, kReadBackLcPath, kReadBackPauseUs},
    {"ph", kPhTableBytes, kReadBackPhPath, 0},
};

constexpr bool fitsCalBuf() {
    for (const ReadBackTable& table : kReadBackTables)
        if (table.bytes > kCalBufBytes || table.bytes > kCsvMaxValues)
            return false;
    return true;
}
static_assert(fitsCalBuf(), "every read-back table fits calBuf and one CSV line");

}  // namespace

int getCalFiles() {
    for (const ReadBackTable& table : kReadBackTables) {
        // calBuf is never cleared: after a failed read the file still gets
        // written, carrying what earlier reads left in those bytes.
        if (mspRead(calBuf, table.bytes))
            dumpReceived(calBuf, table.bytes);
        else
            printTableError("", table.name, " I2C read error\n");

        switch (writeByteCsv(table.path, calBuf, table.bytes)) {
            case CsvWriteResult::OpenFailed:
                printTableError("Failed to open ", table.name, ".csv for writing");
                endLogLine(std::cerr);
                return 1;
            case CsvWriteResult::WriteFailed:
                printTableError("Error: ", table.name, " write failed ");
                endLogLine(std::cerr);
                return 1;
            case CsvWriteResult::Ok:
                break;
        }
        // Give the MSP time to prepare the next table.
        if (table.pauseAfterUs > 0)
            ::usleep(table.pauseAfterUs);
    }
    return 0;
}
