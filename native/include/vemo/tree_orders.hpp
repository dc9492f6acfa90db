// Order statistics of a tree node's rows, read off each column's rows sorted once per table.
#pragma once
#include <cstdint>
#include <vector>

namespace vemo::trees {

// The rows holding the order statistics a linear-interpolation quantile needs, for one column.
struct RankedRows {
    std::int64_t n = 0;                      // node rows with a value
    std::vector<std::int64_t> lower, upper;  // per level: rows at floor(v) and floor(v) + 1, v = (n - 1) * level
    std::int64_t lowest = -1, highest = -1;  // rows of the smallest and largest value (-1 when n is 0)
};

// `order` lists the table's rows holding a value in ascending value order; `member` flags the node's
// rows. Indexes beyond the last rank take the last, as numpy.quantile does.
RankedRows ranked_rows(const std::int64_t* order, std::int64_t n_order, const std::uint8_t* member,
                       std::int64_t n_member, const double* levels, std::int64_t n_levels);

}  // namespace vemo::trees
