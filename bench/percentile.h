// The percentile both benchmarks report their figures by, and the latency rows they print.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The p-quantile (0 to 1) of v, linear between the two nearest samples: p = 0.5 of an even
// count is the mean of its middle two, 0 the lowest sample and 1 the highest.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const double at = p * static_cast<double>(v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(std::floor(at));
    const std::size_t j = std::min(i + 1, v.size() - 1);
    return v[i] + (v[j] - v[i]) * (at - static_cast<double>(i));
}

struct LatencyRow {
    std::string what;
    const std::vector<double>& daemon;
    const std::vector<double>& reference;
    double p;
};

// From the edge to the first bus event (busEvent: what the benchmark sees of it) and to the
// settings write, median and p99, the daemon's samples beside the reference's.
template <class Figures>
std::vector<LatencyRow> latencyRows(const Figures& d, const Figures& r, const std::string& busEvent) {
    const std::string bus = "edge to first bus " + busEvent;
    return {{bus + ", median (us)", d.busUs, r.busUs, 0.5},
            {bus + ", p99 (us)", d.busUs, r.busUs, 0.99},
            {"edge to settings write, median (us)", d.settingsUs, r.settingsUs, 0.5},
            {"edge to settings write, p99 (us)", d.settingsUs, r.settingsUs, 0.99}};
}

}  // namespace bench
