// Download of the sc, lc, ph and calTrg tables from the calibration directory to the MSP.
#include "msp/cal_download.h"

#include <cstddef>
#include <iostream>
#include <unistd.h>
#include <vector>

#include "exchange/byte_csv.h"
#include "exchange/exchange_file.h"
#include "exchange/paths.h"
#include "msp/catalogue.h"
#include "msp/transfer.h"
#include "vadok.h"

namespace {

// One table sent to the MSP: its name gives the file and the messages.
struct DownloadTable {
    const char* name;
    std::size_t bytes;
    const char* path;
    useconds_t pauseAfterUs;  // 0: none
};

constexpr useconds_t kDownloadPauseUs = 10000;

constexpr DownloadTable kDownloadTables[] = {
    {"sc", kScTableBytes, kDownloadScPath, kDownloadPauseUs},
    {"lc", kLcTableBytes, kDownloadLcPath, kDownloadPauseUs},
    {"ph", kPhTableBytes, kDownloadPhPath, kDownloadPauseUs},
    {"calTrg", kCalTrgTableBytes, kDownloadCalTrgPath, 0},
};

}  // namespace

int sendCalFiles() {
    for (const DownloadTable& table : kDownloadTables) {
        const int fd = openExchangeFileForReading(table.path);
        if (fd < 0) {
            printTableError("Failed to open ", table.name, ".csv for reading");
            endLogLine(std::cerr);
            return 1;
        }
        std::size_t fields = 0;
        const std::vector<unsigned char> values = readByteCsv(fd, table.bytes, fields);
        ::close(fd);  // before any bus traffic

        if (values.size() < table.bytes)
            printTableError("", table.name, ".csv does not contain enough data\n");
        else if (mspWrite(values.data(), table.bytes))
            std::cout << table.name << ".csv → I2C OK (" << fields << " bytes loaded, " << table.bytes << " sent)\n";
        else
            printTableError("", table.name, " I2C write error\n");

        // The MSP needs this gap after every table it may have received,
        // before the next file is even opened.
        if (table.pauseAfterUs > 0)
            ::usleep(table.pauseAfterUs);
    }
    return 0;
}
