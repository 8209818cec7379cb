// Download of the sc, lc, ph and calTrg tables from the calibration directory to the MSP.
#include "msp/cal_download.h"

#include <cerrno>
#include <cstddef>
#include <iostream>
#include <iterator>
#include <unistd.h>
#include <vector>

#include "exchange/byte_csv.h"
#include "exchange/exchange_file.h"
#include "exchange/outcome_file.h"
#include "exchange/paths.h"
#include "msp/catalogue.h"
#include "msp/transfer.h"
#include "vadok.h"

namespace {

// One table sent to the MSP, with its failure messages, each written whole.
struct DownloadTable {
    const char* name;
    std::size_t bytes;
    const char* path;
    useconds_t pauseAfterUs;  // 0: none
    const char* sentOutcome;
    const char* openError;
    const char* shortError;
    const char* writeError;
};

constexpr useconds_t kDownloadPauseUs = 10000;

constexpr DownloadTable kDownloadTables[] = {
    {"sc", kScTableBytes, kDownloadScPath, kDownloadPauseUs, "sent 234 values", "Failed to open sc.csv for reading\n",
     "sc.csv does not contain enough data\n", "sc I2C write error\n"},
    {"lc", kLcTableBytes, kDownloadLcPath, kDownloadPauseUs, "sent 234 values", "Failed to open lc.csv for reading\n",
     "lc.csv does not contain enough data\n", "lc I2C write error\n"},
    {"ph", kPhTableBytes, kDownloadPhPath, kDownloadPauseUs, "sent 72 values", "Failed to open ph.csv for reading\n",
     "ph.csv does not contain enough data\n", "ph I2C write error\n"},
    {"calTrg", kCalTrgTableBytes, kDownloadCalTrgPath, 0, "sent 36 values", "Failed to open calTrg.csv for reading\n",
     "calTrg.csv does not contain enough data\n", "calTrg I2C write error\n"},
};
static_assert(std::size(kDownloadTables) <= kOutcomeMaxTables, "the outcome record holds every table");

// The download's record in the outcome file, written once all its lines are out.
int endDownload(int status) {
    ++counts.downloads;
    endOutcome(outcomes.download);
    writeOutcomeFile();
    return status;
}

}  // namespace

int sendCalFiles() {
    beginOutcome(outcomes.download);
    for (std::size_t i = 0; i < std::size(kDownloadTables); ++i)
        outcomes.download.tables[i] = {kDownloadTables[i].name, kOutcomeNotTried};
    for (std::size_t i = 0; i < std::size(kDownloadTables); ++i) {
        const DownloadTable& table = kDownloadTables[i];
        const char*& outcome = outcomes.download.tables[i].outcome;
        errno = 0;
        const int fd = openExchangeFileForReading(table.path);
        if (fd < 0) {
            outcome = errno == ENOENT ? kOutcomeMissing : kOutcomeNotOpened;
            std::cerr << table.openError;
            flushLog(std::cerr);
            return endDownload(1);
        }
        std::size_t fields = 0;
        const std::vector<unsigned char> values = readByteCsv(fd, table.bytes, fields);
        ::close(fd);  // before any bus traffic

        if (values.size() < table.bytes) {
            // The reader keeps values up to the first one that does not convert, and
            // counts every field: a field it did not keep is a bad one.
            outcome = fields > values.size() ? kOutcomeBadValue : kOutcomeTooFew;
            ++counts.refusedTables;
            std::cerr << table.shortError;
        } else if (mspWrite(values.data(), table.bytes)) {
            outcome = table.sentOutcome;
            std::cout << table.name << ".csv → I2C OK (" << fields << " bytes loaded, " << table.bytes << " sent)\n";
        } else {
            outcome = kOutcomeBusError;
            ++counts.busFailures[kBusDownload];
            std::cerr << table.writeError;
        }

        // The MSP needs this gap after every table it may have received,
        // before the next file is even opened.
        if (table.pauseAfterUs > 0)
            ::usleep(table.pauseAfterUs);
    }
    return endDownload(0);
}
