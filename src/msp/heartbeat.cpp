// Heartbeat: status frame to status.csv, sets.csv to the MSP, sets.ack left behind.
#include "msp/heartbeat.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <unistd.h>

#include "exchange/byte_csv.h"
#include "exchange/exchange_file.h"
#include "exchange/paths.h"
#include "msp/transfer.h"
#include "vadok.h"

namespace {

constexpr char kEchoPrefix[] = "txBuf contents: ";
// The prefix, then up to three digits and a comma per byte, then the newline.
constexpr std::size_t kEchoMaxChars = sizeof kEchoPrefix - 1 + kSettingsFrameBytes * 4 + 1;
constexpr char kSentLine[] = "Sent 20 bytes to the MSP\n";

// The settings frame as the console shows it: "txBuf contents: v0,v1,...,v19,"
// and the end of the line, built whole and flushed.
void echoSettings() {
    char line[kEchoMaxChars];
    char* out = line;
    for (const char* p = kEchoPrefix; *p != '\0'; ++p)
        *out++ = *p;
    for (unsigned char byte : txBuf) {
        out = putDecimal(byte, out);
        *out++ = ',';
    }
    *out++ = '\n';
    std::cout.write(line, out - line);
    flushLog(std::cout);
}

}  // namespace

int vadokHB() {
    ++counts.heartbeats;
    // The clock of the last tick: a read of memory, no finer than a few ms, enough for a gauge.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &counts.lastHeartbeat);
    if (mspRead(rxBuf, kStatusFrameBytes)) {
        dumpReceived(rxBuf, kStatusFrameBytes);
    } else {
        ++counts.statusReadFailures;
        ++counts.busFailures[kBusHeartbeat];
        std::cerr << "I2C read error\n";
    }

    switch (writeByteCsv(kStatusCsvPath, rxBuf, kStatusFrameBytes)) {
        case CsvWriteResult::OpenFailed:
            std::cerr << "Failed to open status.csv for writing\n";
            flushLog(std::cerr);
            return 1;
        case CsvWriteResult::WriteFailed:
            std::cerr << "Error: write failed \n";
            flushLog(std::cerr);
            return 1;
        case CsvWriteResult::Ok:
            break;
    }

    readSettingsCsv();

    // The marker only tells the front end that its settings were taken.
    const int ack = openExchangeFileForWriting(kSetsAckPath);
    if (ack >= 0)
        replaceContentAndClose(ack, "", 0);

    echoSettings();

    if (mspWrite(txBuf, kSettingsFrameBytes)) {
        std::cout.write(kSentLine, sizeof kSentLine - 1);
        flushLog(std::cout);
    } else {
        ++counts.settingsWriteFailures;
        ++counts.busFailures[kBusHeartbeat];
        std::perror("write");
    }
    return 0;
}
