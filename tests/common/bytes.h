// Byte blocks for tests and the benchmarks, and the forms the daemon gives them: the
// byte-list CSV line of its files and the "Received: " line of its log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace helpers {

// n bytes counting up from first, wrapping at 256: every position tells which byte it is.
inline std::vector<unsigned char> ramp(std::size_t n, unsigned first = 0) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// Numbers joined by sep, no final newline.
template <typename Number>
std::string joined(const std::vector<Number>& values, const std::string& sep = ",") {
    std::string s;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            s += sep;
        s += std::to_string(values[i]);
    }
    return s;
}

// The byte-list CSV line the daemon writes for bytes.
inline std::string csvLine(const std::vector<unsigned char>& bytes) {
    return joined(bytes) + "\n";
}

// The daemon's log line for bytes read from the MSP, without its newline.
inline std::string dumpLine(const std::vector<unsigned char>& bytes) {
    std::string s = "Received: ";
    for (unsigned char b : bytes)
        s += std::to_string(b) + " ";
    return s;
}

}  // namespace helpers
