// Heartbeat: status frame to status.csv, sets.csv to the MSP, sets.ack left behind.
#include "msp/heartbeat.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "exchange/byte_csv.h"
#include "exchange/exchange_file.h"
#include "exchange/paths.h"
#include "msp/transfer.h"
#include "vadok.h"

int vadokHB() {
    if (mspRead(rxBuf, kStatusFrameBytes))
        dumpReceived(rxBuf, kStatusFrameBytes);
    else
        std::cerr << "I2C read error\n";

    switch (writeByteCsv(kStatusCsvPath, rxBuf, kStatusFrameBytes)) {
    case CsvWriteResult::OpenFailed:
        std::cerr << "Failed to open status.csv for writing" << std::endl;
        return 1;
    case CsvWriteResult::WriteFailed:
        std::cerr << "Error: write failed " << std::endl;
        return 1;
    case CsvWriteResult::Ok:
        break;
    }

    readSettingsCsv();

    // The marker only tells the front end that its settings were taken.
    const int ack = openExchangeFileForWriting(kSetsAckPath);
    if (ack >= 0)
        replaceContentAndClose(ack, "", 0);

    std::cout << "txBuf contents: ";
    for (unsigned char byte : txBuf)
        std::cout << static_cast<unsigned>(byte) << ',';
    std::cout << std::endl;

    if (mspWrite(txBuf, kSettingsFrameBytes))
        std::cout << "Sent 20 bytes to the MSP" << std::endl;
    else
        std::perror("write");
    return 0;
}
