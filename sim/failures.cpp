// The board's failure rules.
#include "failures.h"

namespace sim {

void Failures::add(const std::string& call, int line, int err, int times) {
    rules_.push_back(Rule{operationIndex(call), line, err, times});
}

// Rules are tried in the order added. One whose times has reached 0 stays in the list but is
// passed over, so a later match can answer.
bool Failures::take(const char* op, int line, int& err) {
    const int index = operationIndex(op);
    for (Rule& r : rules_)
        if (r.op == index && (r.line < 0 || r.line == line) && r.times != 0) {
            if (r.times > 0)
                --r.times;
            err = r.err;
            return true;
        }
    return false;
}

}  // namespace sim
