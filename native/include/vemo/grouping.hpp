// Rows grouped by an integer code, as several kernels walk them.
#pragma once
#include <cstdint>
#include <vector>

namespace vemo {

// A counting sort of rows 0..n-1 by code (codes in [0, n_groups); a negative code leaves its row out):
// group g holds rows order[start[g]] .. order[start[g + 1] - 1], in row order.
template <class Code>
void rows_by_group(const Code* codes, std::int64_t n, std::int64_t n_groups, std::vector<std::int64_t>& start,
                   std::vector<std::int64_t>& order) {
    start.assign(static_cast<std::size_t>(n_groups) + 1, 0);
    for (std::int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0) ++start[static_cast<std::size_t>(codes[i]) + 1];
    for (std::int64_t g = 0; g < n_groups; ++g) start[g + 1] += start[g];
    order.resize(static_cast<std::size_t>(start[n_groups]));
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
    for (std::int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0) order[static_cast<std::size_t>(fill[codes[i]]++)] = i;
}

}  // namespace vemo
