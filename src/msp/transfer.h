// Fixed-size transfers with the MSP over i2c_fd, and the dump of a received block.
#pragma once

#include <cstddef>

// One read of n bytes; true only when exactly n arrived.
bool mspRead(unsigned char* buffer, std::size_t n);
// One write of n bytes; true only when exactly n were taken.
bool mspWrite(const unsigned char* buffer, std::size_t n);
void dumpReceived(const unsigned char* buffer, std::size_t n);
