#include "vemo/guess.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "vemo/parallel.hpp"

namespace vemo {
namespace {

// Bit pattern under which equal values meet: one NaN, one zero.
template <typename T>
auto key_of(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        if (std::isnan(v)) v = std::numeric_limits<T>::quiet_NaN();
        if (v == T(0)) v = T(0);
        return std::bit_cast<Bits>(v);
    } else {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
}

inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Open-addressing set of keys, sized for `limit` entries at most half full.
template <typename T>
bool column_has_few(const StridedColumns<T>& t, std::int64_t c, std::int64_t limit, std::vector<std::uint64_t>& slots,
                    std::vector<unsigned char>& used) {
    if (limit <= 0) return false;
    std::size_t capacity = 16;
    while (capacity < static_cast<std::size_t>(limit) * 2) capacity <<= 1;
    if (slots.size() < capacity) {
        slots.resize(capacity);
        used.resize(capacity);
    }
    std::fill(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(capacity), 0);
    const std::size_t mask = capacity - 1;
    std::int64_t distinct = 0;
    const T* p = t.data + c * t.col_stride;
    for (std::int64_t r = 0; r < t.n_rows; ++r) {
        const std::uint64_t key = static_cast<std::uint64_t>(key_of(p[r * t.row_stride]));
        std::size_t i = static_cast<std::size_t>(mix(key)) & mask;
        while (used[i] && slots[i] != key) i = (i + 1) & mask;
        if (!used[i]) {
            if (++distinct >= limit) return false;
            used[i] = 1;
            slots[i] = key;
        }
    }
    return true;
}

}  // namespace

template <typename T>
void few_distinct(const StridedColumns<T>& table, std::int64_t limit, bool* out, int n_threads) {
    // Small tables are not worth starting threads for.
    if (table.n_cols < 2 || table.n_cols * table.n_rows < (1 << 18)) n_threads = 1;
    const int workers = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(n_threads, table.n_cols)));
    // one hash table per worker, reused from column to column
    std::vector<std::vector<std::uint64_t>> slots(static_cast<std::size_t>(workers));
    std::vector<std::vector<unsigned char>> used(static_cast<std::size_t>(workers));
    parallel_each(table.n_cols, workers, 1, [&](int w, std::int64_t c) {
        const auto k = static_cast<std::size_t>(w);
        out[c] = column_has_few(table, c, limit, slots[k], used[k]);
    });
}

template void few_distinct<std::int16_t>(const StridedColumns<std::int16_t>&, std::int64_t, bool*, int);
template void few_distinct<std::int32_t>(const StridedColumns<std::int32_t>&, std::int64_t, bool*, int);
template void few_distinct<std::int64_t>(const StridedColumns<std::int64_t>&, std::int64_t, bool*, int);
template void few_distinct<float>(const StridedColumns<float>&, std::int64_t, bool*, int);
template void few_distinct<double>(const StridedColumns<double>&, std::int64_t, bool*, int);

}  // namespace vemo
