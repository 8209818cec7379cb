// Looking up an operation by name; a name outside the table stops the test at once.
#include "ops.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

int operationIndex(const std::string& name) {
    const int n = static_cast<int>(sizeof kOperations / sizeof kOperations[0]);
    for (int i = 0; i < n; ++i)
        if (name == kOperations[i].name)
            return i;
    std::string known;
    for (const Operation& op : kOperations)
        known += std::string(known.empty() ? "" : ", ") + op.name;
    std::fprintf(stderr, "board: fail(\"%s\"): no such operation; the operations are: %s\n", name.c_str(),
                 known.c_str());
    std::abort();
}

}  // namespace sim
