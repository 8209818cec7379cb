// Definitions of the process-wide state declared in vadok.h.
#include "vadok.h"

#include "exchange/paths.h"

int i2c_fd = -1;
unsigned char rxBuf[kStatusFrameBytes] = {};
unsigned char txBuf[kSettingsFrameBytes] = {};
unsigned char calBuf[kCalBufBytes] = {};
std::string command_file = kPulseCommandPath;
EventCounts counts = {};
