// The board's record of what each daemon did.
#include "record.h"

namespace sim {

std::string Record::request(int run, const ReceivedRequest& req) {
    requests_.push_back({run, req});
    return render(req);
}

int Record::waits(int run) const {
    auto it = waits_.find(run);
    return it == waits_.end() ? 0 : it->second;
}

std::size_t Record::transferCount(int run) const {
    std::size_t n = 0;
    for (const auto& t : transfers_)
        n += t.first == run;
    return n;
}

}  // namespace sim
