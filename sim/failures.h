// Failures on demand: rules that make an operation of the daemon fail with an errno, on one
// line or all, a number of times or for ever. It has no lock of its own: the board's lock
// guards it.
#pragma once

#include "ops.h"

#include <string>
#include <vector>

namespace sim {

// The err of a rule that holds the call instead of failing it: no answer at all.
constexpr int kHold = -1;

class Failures {
public:
    // call: a name of kOperations; an unknown name ends the test with a message.
    // line -1 matches every line; times -1 for ever.
    void add(const std::string& call, int line, int err, int times);
    // Whether a rule makes op on line fail; err: the rule's errno. Each answer uses the
    // first matching rule up once.
    bool take(const char* op, int line, int& err);

private:
    struct Rule {
        int op;
        int line;
        int err;
        int times;
    };
    std::vector<Rule> rules_;
};

}  // namespace sim
