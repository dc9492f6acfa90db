#include "vemo/quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vemo/grouping.hpp"
#include "vemo/parallel.hpp"

namespace vemo {

void group_distinct_missing(const std::int64_t* groups, const std::int64_t* values, std::int64_t n,
                            std::int64_t n_groups, std::int64_t n_values, std::int64_t* distinct,
                            std::int64_t* missing) {
    std::fill(distinct, distinct + n_groups, 0);
    std::fill(missing, missing + n_groups, 0);
    // counting sort of the rows by group, then one stamp per value code and group
    std::vector<std::int64_t> start, order;
    rows_by_group(groups, n, n_groups, start, order);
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

namespace {

template <class T>
inline T cell(const CellColumn& c, std::int64_t i) {
    return static_cast<const T*>(c.data)[i * c.stride];
}

// The cell as a 64-bit key such that two present cells are equal exactly when their keys are;
// false when the cell is missing.
inline bool cell_key(const CellColumn& c, std::int64_t i, std::uint64_t& key) {
    double d;
    switch (c.type) {
        case CellType::F64: d = cell<double>(c, i); break;
        case CellType::F32: d = cell<float>(c, i); break;
        case CellType::I64: {
            const std::int64_t v = cell<std::int64_t>(c, i);
            if ((c.missing == MissingRule::NAT && v == std::numeric_limits<std::int64_t>::min()) ||
                (c.missing == MissingRule::NEGATIVE && v < 0))
                return false;
            key = static_cast<std::uint64_t>(v);
            return true;
        }
        case CellType::I32: key = static_cast<std::uint64_t>(std::int64_t{cell<std::int32_t>(c, i)}); return true;
        case CellType::I16: key = static_cast<std::uint64_t>(std::int64_t{cell<std::int16_t>(c, i)}); return true;
        case CellType::I8: key = static_cast<std::uint64_t>(std::int64_t{cell<std::int8_t>(c, i)}); return true;
        case CellType::U64: key = cell<std::uint64_t>(c, i); return true;
        case CellType::U32: key = cell<std::uint32_t>(c, i); return true;
        case CellType::U16: key = cell<std::uint16_t>(c, i); return true;
        default: key = cell<std::uint8_t>(c, i); return true;
    }
    if (d != d) return false;
    if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
    std::memcpy(&key, &d, sizeof key);
    return true;
}

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

inline bool null_or_zero(const CellColumn& c, std::int64_t i) {
    switch (c.type) {
        case CellType::F64: {
            const double v = cell<double>(c, i);
            return v == 0.0 || v != v;
        }
        case CellType::F32: {
            const float v = cell<float>(c, i);
            return v == 0.0f || v != v;
        }
        case CellType::I64: {
            const std::int64_t v = cell<std::int64_t>(c, i);
            if (c.missing == MissingRule::NAT) return v == std::numeric_limits<std::int64_t>::min();
            if (c.missing == MissingRule::NEGATIVE) return v < 0;
            return v == 0;
        }
        case CellType::I32: return cell<std::int32_t>(c, i) == 0;
        case CellType::I16: return cell<std::int16_t>(c, i) == 0;
        case CellType::I8: return cell<std::int8_t>(c, i) == 0;
        case CellType::U64: return cell<std::uint64_t>(c, i) == 0;
        case CellType::U32: return cell<std::uint32_t>(c, i) == 0;
        case CellType::U16: return cell<std::uint16_t>(c, i) == 0;
        default: return cell<std::uint8_t>(c, i) == 0;
    }
}

constexpr std::int64_t kRowChunk = 1 << 16;

}  // namespace

void duplicate_counts(const std::vector<CellColumn>& columns, std::int64_t n, std::int64_t* counts, int workers) {
    // one hash per row, column after column over a chunk of rows, then an open-addressing table whose
    // hash matches are confirmed cell by cell, so the counts are exact whatever the hash does
    std::vector<std::uint64_t> hash(static_cast<std::size_t>(n), 0x9e3779b97f4a7c15ULL);
    std::vector<char> valid(static_cast<std::size_t>(n), 1);
    parallel_for(n, workers, kRowChunk, [&](int, std::int64_t begin, std::int64_t end) {
        for (const CellColumn& c : columns) {
            for (std::int64_t i = begin; i < end; ++i) {
                std::uint64_t key;
                if (!valid[i]) continue;
                if (!cell_key(c, i, key)) valid[i] = 0;
                else hash[i] = mix(hash[i] ^ key) + 0x9e3779b97f4a7c15ULL;
            }
        }
    });
    auto same_row = [&](std::int64_t a, std::int64_t b) {
        for (const CellColumn& c : columns) {
            std::uint64_t ka, kb;
            cell_key(c, a, ka);
            cell_key(c, b, kb);
            if (ka != kb) return false;
        }
        return true;
    };
    std::size_t size = 16;
    while (size < static_cast<std::size_t>(n) * 2) size <<= 1;
    const std::uint64_t mask = size - 1;
    std::vector<std::int64_t> slot(size, -1);
    std::vector<std::int64_t> first(static_cast<std::size_t>(n), -1);  // the group's first row
    std::vector<std::int64_t> size_of(static_cast<std::size_t>(n), 0);  // kept at the first row
    for (std::int64_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        for (std::uint64_t pos = hash[i] & mask;; pos = (pos + 1) & mask) {
            const std::int64_t j = slot[pos];
            if (j < 0) {
                slot[pos] = i;
                first[i] = i;
                size_of[i] = 1;
                break;
            }
            if (hash[j] == hash[i] && same_row(i, j)) {
                first[i] = j;
                ++size_of[j];
                break;
            }
        }
    }
    for (std::int64_t i = 0; i < n; ++i) counts[i] = valid[i] ? size_of[first[i]] : 0;
}

void null_or_zero_counts(const std::vector<CellColumn>& columns, std::int64_t n, std::int64_t* counts, int workers) {
    // work items are (column, chunk of rows); each item writes its own tally
    const std::int64_t chunks = std::max<std::int64_t>((n + kRowChunk - 1) / kRowChunk, 1);
    const std::int64_t items = static_cast<std::int64_t>(columns.size()) * chunks;
    std::vector<std::int64_t> tally(static_cast<std::size_t>(items), 0);
    parallel_each(items, workers, 1, [&](int, std::int64_t item) {
        const CellColumn& c = columns[static_cast<std::size_t>(item / chunks)];
        const std::int64_t begin = (item % chunks) * kRowChunk, end = std::min(n, begin + kRowChunk);
        std::int64_t k = 0;
        for (std::int64_t i = begin; i < end; ++i) k += null_or_zero(c, i);
        tally[static_cast<std::size_t>(item)] = k;
    });
    for (std::size_t c = 0; c < columns.size(); ++c) {
        counts[c] = 0;
        for (std::int64_t k = 0; k < chunks; ++k) counts[c] += tally[c * chunks + k];
    }
}

void zscore_exceed_counts(const std::vector<const double*>& columns, const std::vector<std::int64_t>& strides,
                          std::int64_t n, const double* means, const double* spreads, double threshold,
                          std::int64_t* counts, int workers) {
    const std::int64_t chunks = std::max<std::int64_t>((n + kRowChunk - 1) / kRowChunk, 1);
    const std::int64_t items = static_cast<std::int64_t>(columns.size()) * chunks;
    std::vector<std::int64_t> tally(static_cast<std::size_t>(items), 0);
    parallel_each(items, workers, 1, [&](int, std::int64_t item) {
        const std::size_t c = static_cast<std::size_t>(item / chunks);
        const double m = means[c], s = spreads[c];
        if (!(s > 0.0)) return;
        const double* x = columns[c];
        const std::int64_t stride = strides[c];
        const std::int64_t begin = (item % chunks) * kRowChunk, end = std::min(n, begin + kRowChunk);
        std::int64_t k = 0;
        for (std::int64_t i = begin; i < end; ++i) k += std::fabs((x[i * stride] - m) / s) > threshold;
        tally[static_cast<std::size_t>(item)] = k;
    });
    for (std::size_t c = 0; c < columns.size(); ++c) {
        counts[c] = 0;
        for (std::int64_t k = 0; k < chunks; ++k) counts[c] += tally[c * chunks + k];
    }
}

}  // namespace vemo
