// The percentile both benchmarks report their figures by.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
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

}  // namespace bench
