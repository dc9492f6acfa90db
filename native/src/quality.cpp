#include "vemo/quality.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace vemo {

void group_distinct_missing(const std::int64_t* groups, const std::int64_t* values, std::int64_t n,
                            std::int64_t n_groups, std::int64_t n_values, std::int64_t* distinct,
                            std::int64_t* missing) {
    std::fill(distinct, distinct + n_groups, 0);
    std::fill(missing, missing + n_groups, 0);
    // counting sort of the rows by group, then one stamp per value code and group
    std::vector<std::int64_t> start(static_cast<std::size_t>(n_groups) + 1, 0);
    for (std::int64_t i = 0; i < n; ++i)
        if (groups[i] >= 0) ++start[static_cast<std::size_t>(groups[i]) + 1];
    for (std::int64_t g = 0; g < n_groups; ++g) start[g + 1] += start[g];
    std::vector<std::int64_t> order(static_cast<std::size_t>(start[n_groups]));
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
    for (std::int64_t i = 0; i < n; ++i)
        if (groups[i] >= 0) order[static_cast<std::size_t>(fill[groups[i]]++)] = i;
    std::vector<std::int64_t> stamp(static_cast<std::size_t>(std::max<std::int64_t>(n_values, 0)), -1);
    for (std::int64_t g = 0; g < n_groups; ++g) {
        for (std::int64_t k = start[g]; k < start[g + 1]; ++k) {
            std::int64_t v = values[order[k]];
            if (v < 0) {
                ++missing[g];
            } else if (stamp[v] != g) {
                stamp[v] = g;
                ++distinct[g];
            }
        }
    }
}

void group_minmax_f64(const std::int64_t* groups, const double* values, std::int64_t n, std::int64_t n_groups,
                      double* lo, double* hi) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(lo, lo + n_groups, nan);
    std::fill(hi, hi + n_groups, nan);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t g = groups[i];
        double v = values[i];
        if (g < 0 || v != v) continue;
        if (lo[g] != lo[g] || v < lo[g]) lo[g] = v;
        if (hi[g] != hi[g] || v > hi[g]) hi[g] = v;
    }
}

void group_minmax_i64(const std::int64_t* groups, const std::int64_t* values, std::int64_t n,
                      std::int64_t n_groups, bool use_skip, std::int64_t skip, std::int64_t* lo, std::int64_t* hi,
                      std::int64_t* count) {
    std::fill(lo, lo + n_groups, std::numeric_limits<std::int64_t>::max());
    std::fill(hi, hi + n_groups, std::numeric_limits<std::int64_t>::min());
    std::fill(count, count + n_groups, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t g = groups[i];
        std::int64_t v = values[i];
        if (g < 0 || (use_skip && v == skip)) continue;
        lo[g] = std::min(lo[g], v);
        hi[g] = std::max(hi[g], v);
        ++count[g];
    }
}

void duplicate_counts(const std::vector<const std::int64_t*>& codes, const std::vector<std::int64_t>& cardinality,
                      std::int64_t n, std::int64_t* counts) {
    // fold the code columns into one key per row, re-densifying whenever the product would overflow
    std::vector<std::int64_t> key(static_cast<std::size_t>(n), 0);
    std::vector<char> valid(static_cast<std::size_t>(n), 1);
    std::int64_t space = 1;
    for (std::size_t c = 0; c < codes.size(); ++c) {
        const std::int64_t card = std::max<std::int64_t>(cardinality[c], 1);
        if (space > std::numeric_limits<std::int64_t>::max() / card) {
            std::unordered_map<std::int64_t, std::int64_t> dense;
            dense.reserve(static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i)
                if (valid[i]) key[i] = dense.emplace(key[i], static_cast<std::int64_t>(dense.size())).first->second;
            space = std::max<std::int64_t>(static_cast<std::int64_t>(dense.size()), 1);
        }
        const std::int64_t* col = codes[c];
        for (std::int64_t i = 0; i < n; ++i) {
            if (col[i] < 0) valid[i] = 0;
            else key[i] = key[i] * card + col[i];
        }
        space *= card;
    }
    std::unordered_map<std::int64_t, std::int64_t> sizes;
    sizes.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        if (valid[i]) ++sizes[key[i]];
    for (std::int64_t i = 0; i < n; ++i) counts[i] = valid[i] ? sizes[key[i]] : 0;
}

}  // namespace vemo
