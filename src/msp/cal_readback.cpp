// Read-back of the sc, lc and ph tables from the MSP into the ramdisk files.
#include "msp/cal_readback.h"

#include <cstddef>
#include <iostream>
#include <iterator>
#include <unistd.h>

#include "exchange/byte_csv.h"
#include "exchange/outcome_file.h"
#include "exchange/paths.h"
#include "msp/catalogue.h"
#include "msp/transfer.h"
#include "vadok.h"

namespace {

// One table the MSP sends back, with its failure messages, each written whole.
struct ReadBackTable {
    const char* name;
    std::size_t bytes;
    const char* path;
    useconds_t pauseAfterUs;  // 0: none
    const char* readError;
    const char* openError;
    const char* writeError;
};

constexpr useconds_t kReadBackPauseUs = 3000;

constexpr ReadBackTable kReadBackTables[] = {
    {"sc", kScTableBytes, kReadBackScPath, kReadBackPauseUs, "sc I2C read error\n",
     "Failed to open sc.csv for writing\n", "Error: sc write failed \n"},
    {"lc", kLcTableBytes, kReadBackLcPath, kReadBackPauseUs, "lc I2C read error\n",
     "Failed to open lc.csv for writing\n", "Error: lc write failed \n"},
    {"ph", kPhTableBytes, kReadBackPhPath, 0, "ph I2C read error\n", "Failed to open ph.csv for writing\n",
     "Error: ph write failed \n"},
};

constexpr bool fitsCalBuf() {
    for (const ReadBackTable& table : kReadBackTables)
        if (table.bytes > kCalBufBytes || table.bytes > kCsvMaxValues)
            return false;
    return true;
}
static_assert(fitsCalBuf(), "every read-back table fits calBuf and one CSV line");
static_assert(std::size(kReadBackTables) <= kOutcomeMaxTables, "the outcome record holds every table");

// The read-back's record in the outcome file, written once all its lines are out.
int endReadBack(int status) {
    ++counts.readBacks;
    endOutcome(outcomes.readBack);
    writeOutcomeFile();
    return status;
}

}  // namespace

int getCalFiles() {
    beginOutcome(outcomes.readBack);
    for (std::size_t i = 0; i < std::size(kReadBackTables); ++i)
        outcomes.readBack.tables[i] = {kReadBackTables[i].name, kOutcomeNotTried};
    for (std::size_t i = 0; i < std::size(kReadBackTables); ++i) {
        const ReadBackTable& table = kReadBackTables[i];
        const char*& outcome = outcomes.readBack.tables[i].outcome;
        // calBuf is never cleared: after a failed read the file still gets
        // written, carrying what earlier reads left in those bytes.
        if (mspRead(calBuf, table.bytes)) {
            dumpReceived(calBuf, table.bytes);
            outcome = kOutcomeWritten;
        } else {
            ++counts.busFailures[kBusReadBack];
            std::cerr << table.readError;
            outcome = kOutcomeBusError;
        }

        switch (writeByteCsv(table.path, calBuf, table.bytes)) {
            case CsvWriteResult::OpenFailed:
                std::cerr << table.openError;
                flushLog(std::cerr);
                outcome = kOutcomeNotOpened;
                return endReadBack(1);
            case CsvWriteResult::WriteFailed:
                std::cerr << table.writeError;
                flushLog(std::cerr);
                outcome = kOutcomeNotWritten;
                return endReadBack(1);
            case CsvWriteResult::Ok:
                break;
        }
        // Give the MSP time to prepare the next table.
        if (table.pauseAfterUs > 0)
            ::usleep(table.pauseAfterUs);
    }
    return endReadBack(0);
}
