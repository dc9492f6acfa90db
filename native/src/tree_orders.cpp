#include "vemo/tree_orders.hpp"

#include <algorithm>
#include <cmath>

namespace vemo::trees {

RankedRows ranked_rows(const std::int64_t* order, std::int64_t n_order, const std::uint8_t* member,
                       std::int64_t n_member, const double* levels, std::int64_t n_levels) {
    RankedRows out;
    std::int64_t n = 0;
    for (std::int64_t p = 0; p < n_order; ++p) n += member[order[p]] != 0;
    out.n = n;
    out.lower.assign(static_cast<std::size_t>(n_levels), -1);
    out.upper.assign(static_cast<std::size_t>(n_levels), -1);
    if (n == 0) return out;
    // ranks wanted, by level: the same float arithmetic as numpy's (n - 1) * q and its floor
    std::vector<std::pair<std::int64_t, std::int64_t*>> wanted;
    wanted.reserve(static_cast<std::size_t>(2 * n_levels + 2));
    const double last = static_cast<double>(n - 1);
    for (std::int64_t i = 0; i < n_levels; ++i) {
        const double v = last * levels[i];
        std::int64_t below, above;
        if (v >= last) {
            below = above = n - 1;
        } else if (v < 0) {
            below = above = 0;
        } else {
            below = static_cast<std::int64_t>(std::floor(v));
            above = below + 1;
        }
        wanted.emplace_back(below, &out.lower[i]);
        wanted.emplace_back(above, &out.upper[i]);
    }
    wanted.emplace_back(0, &out.lowest);
    wanted.emplace_back(n - 1, &out.highest);
    std::sort(wanted.begin(), wanted.end());
    std::size_t next = 0;
    std::int64_t rank = 0;
    for (std::int64_t p = 0; p < n_order && next < wanted.size(); ++p) {
        const std::int64_t row = order[p];
        if (!member[row]) continue;
        while (next < wanted.size() && wanted[next].first == rank) *wanted[next++].second = row;
        ++rank;
    }
    (void)n_member;
    return out;
}

}  // namespace vemo::trees
