// Each read or write on the bus descriptor is one I2C transaction with the MSP.
#include "msp/transfer.h"

#include <iostream>
#include <unistd.h>

#include "vadok.h"

bool mspRead(unsigned char* buffer, std::size_t n) {
    const ssize_t got = ::read(i2c_fd, buffer, n);
    return got >= 0 && static_cast<std::size_t>(got) == n;
}

bool mspWrite(const unsigned char* buffer, std::size_t n) {
    const ssize_t put = ::write(i2c_fd, buffer, n);
    return put >= 0 && static_cast<std::size_t>(put) == n;
}

void dumpReceived(const unsigned char* buffer, std::size_t n) {
    std::cout << "Received: ";
    for (std::size_t i = 0; i < n; ++i)
        std::cout << static_cast<unsigned>(buffer[i]) << ' ';
    std::cout << std::dec << std::endl;
}
