// Read-back of the sc, lc and ph tables from the MSP into the ramdisk files.
#include "msp/cal_readback.h"

#include <cstddef>
#include <iostream>
#include <unistd.h>

#include "exchange/byte_csv.h"
#include "exchange/paths.h"
#include "msp/transfer.h"
#include "vadok.h"

namespace {

struct ReadBackTable {
    std::size_t bytes;
    const char* path;
    const char* readFailure;
    const char* openFailure;
    const char* writeFailure;
    useconds_t pauseAfterUs;  // 0: none
};

constexpr useconds_t kReadBackPauseUs = 3000;

const ReadBackTable kReadBackTables[] = {
    {kScTableBytes, kReadBackScPath, "sc I2C read error\n", "Failed to open sc.csv for writing",
     "Error: sc write failed ", kReadBackPauseUs},
    {kLcTableBytes, kReadBackLcPath, "lc I2C read error\n", "Failed to open lc.csv for writing",
     "Error: lc write failed ", kReadBackPauseUs},
    {kPhTableBytes, kReadBackPhPath, "ph I2C read error\n", "Failed to open ph.csv for writing",
     "Error: ph write failed ", 0},
};

}  // namespace

int getCalFiles() {
    for (const ReadBackTable& table : kReadBackTables) {
        // calBuf is never cleared: after a failed read the file still gets
        // written, carrying what earlier reads left in those bytes.
        if (mspRead(calBuf, table.bytes))
            dumpReceived(calBuf, table.bytes);
        else
            std::cerr << table.readFailure;

        switch (writeByteCsv(table.path, calBuf, table.bytes)) {
        case CsvWriteResult::OpenFailed:
            std::cerr << table.openFailure << std::endl;
            return 1;
        case CsvWriteResult::WriteFailed:
            std::cerr << table.writeFailure << std::endl;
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
