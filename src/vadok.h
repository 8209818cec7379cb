// Process-wide bus descriptor, transfer buffers and pulse command path.
#pragma once

#include <string>

#include "msp/catalogue.h"

extern int i2c_fd;
extern unsigned char rxBuf[kStatusFrameBytes];
extern unsigned char txBuf[kSettingsFrameBytes];
extern unsigned char calBuf[kCalBufBytes];
extern std::string command_file;
