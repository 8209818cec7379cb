// Helpers shared by the exchange tests: expected console lines, byte blocks and file checks.
#pragma once

#include "call_log.h"
#include "fixture.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<unsigned char>;

// values as bytes (low 8 bits), padded with zeros to n when n is larger.
inline Bytes bytesOf(std::initializer_list<int> values, std::size_t n = 0) {
    Bytes b;
    for (int v : values)
        b.push_back(static_cast<unsigned char>(v));
    if (b.size() < n)
        b.resize(n, 0);
    return b;
}

using helpers::joined;

inline std::vector<long long> numbersOf(const Bytes& bytes) {
    return std::vector<long long>(bytes.begin(), bytes.end());
}

// The lines of text after the last line equal to marker.
inline std::vector<std::string> linesAfter(const std::string& text, const std::string& marker) {
    std::vector<std::string> all = lines(text), out;
    for (const std::string& l : all) {
        if (l == marker)
            out.clear();
        else
            out.push_back(l);
    }
    return out;
}

// Sizes asked for by the transfers of one direction, in order.
inline std::vector<std::size_t> asked(const std::vector<sim::Transfer>& transfers, char dir) {
    std::vector<std::size_t> out;
    for (const sim::Transfer& t : transfers)
        if (t.dir == dir)
            out.push_back(t.asked);
    return out;
}

inline std::vector<Bytes> written(const std::vector<sim::Transfer>& transfers) {
    std::vector<Bytes> out;
    for (const sim::Transfer& t : transfers)
        if (t.dir == 'W')
            out.push_back(t.bytes);
    return out;
}

// The calls from the first one equal to from up to, not including, the next wait.
inline std::vector<std::string> passCalls(const std::vector<std::string>& calls, const std::string& from) {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& c : calls) {
        if (!in && c == from)
            in = true;
        else if (in && isWait(c))
            break;
        if (in)
            out.push_back(c);
    }
    return out;
}

}  // namespace e2e
