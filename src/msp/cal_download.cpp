// Download of the sc, lc, ph and calTrg tables from the calibration directory to the MSP.
#include "msp/cal_download.h"

#include <cstddef>
#include <iostream>
#include <unistd.h>
#include <vector>

#include "exchange/byte_csv.h"
#include "exchange/exchange_file.h"
#include "exchange/paths.h"
#include "msp/transfer.h"
#include "vadok.h"

namespace {

struct DownloadTable {
    std::size_t bytes;
    const char* path;
    const char* openFailure;
    const char* tooFew;
    const char* writeFailure;
    const char* okPrefix;
    const char* okSuffix;
    useconds_t pauseAfterUs;  // 0: none
};

constexpr useconds_t kDownloadPauseUs = 10000;

const DownloadTable kDownloadTables[] = {
    {kScTableBytes, kDownloadScPath, "Failed to open sc.csv for reading",
     "sc.csv does not contain enough data\n", "sc I2C write error\n", "sc.csv → I2C OK (",
     " bytes loaded, 234 sent)\n", kDownloadPauseUs},
    {kLcTableBytes, kDownloadLcPath, "Failed to open lc.csv for reading",
     "lc.csv does not contain enough data\n", "lc I2C write error\n", "lc.csv → I2C OK (",
     " bytes loaded, 234 sent)\n", kDownloadPauseUs},
    {kPhTableBytes, kDownloadPhPath, "Failed to open ph.csv for reading",
     "ph.csv does not contain enough data\n", "ph I2C write error\n", "ph.csv → I2C OK (",
     " bytes loaded, 72 sent)\n", kDownloadPauseUs},
    {kCalTrgTableBytes, kDownloadCalTrgPath, "Failed to open calTrg.csv for reading",
     "calTrg.csv does not contain enough data\n", "calTrg I2C write error\n", "calTrg.csv → I2C OK (",
     " bytes loaded, 36 sent)\n", 0},
};

}  // namespace

int sendCalFiles() {
    for (const DownloadTable& table : kDownloadTables) {
        std::size_t fields = 0;
        std::vector<unsigned char> values;
        const int fd = openExchangeFileForReading(table.path);
        if (fd < 0) {
            std::cerr << table.openFailure << std::endl;
            return 1;
        }
        values = readByteCsv(fd, table.bytes, fields);
        ::close(fd);  // before any bus traffic

        if (values.size() < table.bytes)
            std::cerr << table.tooFew;
        else if (mspWrite(values.data(), table.bytes))
            std::cout << table.okPrefix << fields << table.okSuffix;
        else
            std::cerr << table.writeFailure;

        // The MSP needs this gap after every table it may have received,
        // before the next file is even opened.
        if (table.pauseAfterUs > 0)
            ::usleep(table.pauseAfterUs);
    }
    return 0;
}
