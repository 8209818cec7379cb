// What the daemons on a board did, run by run: every call the board answered as a call-log
// line, the line requests, the bus transfers, the sleeps and how many waits began. It has no
// lock of its own: the board's lock guards it.
#pragma once

#include "bus.h"
#include "chip.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class Record {
public:
    void call(int run, std::string text) { calls_.push_back({run, std::move(text)}); }
    // The line request as received; returns its call-log line.
    std::string request(int run, const ReceivedRequest& req);
    void transfer(int run, Transfer t) { transfers_.push_back({run, std::move(t)}); }
    void sleep(int run, long us) { sleeps_.push_back({run, us}); }
    void wait(int run) { ++waits_[run]; }

    std::vector<std::string> calls(int run) const { return ofRun(calls_, run); }
    // The call-log lines of every run from position first on (callCount() before).
    std::size_t callCount() const { return calls_.size(); }
    std::vector<std::string> callsFrom(std::size_t first) const {
        std::vector<std::string> out;
        for (std::size_t i = first; i < calls_.size(); ++i)
            out.push_back(calls_[i].second);
        return out;
    }
    std::vector<ReceivedRequest> requests(int run) const { return ofRun(requests_, run); }
    std::vector<Transfer> transfers(int run) const { return ofRun(transfers_, run); }
    std::vector<long> sleeps(int run) const { return ofRun(sleeps_, run); }
    int waits(int run) const;
    std::size_t transferCount(int run) const;

private:
    // The entries of one run, in order, from a record kept for every run.
    template <typename T>
    static std::vector<T> ofRun(const std::vector<std::pair<int, T>>& record, int run) {
        std::vector<T> out;
        for (const auto& entry : record)
            if (entry.first == run)
                out.push_back(entry.second);
        return out;
    }

    std::vector<std::pair<int, std::string>> calls_;
    std::vector<std::pair<int, ReceivedRequest>> requests_;
    std::vector<std::pair<int, Transfer>> transfers_;
    std::vector<std::pair<int, long>> sleeps_;
    std::map<int, int> waits_;
};

}  // namespace sim
