#include "vemo/hashing.hpp"

#include <algorithm>

#include "vemo/md5.hpp"
#include "vemo/parallel.hpp"

namespace vemo {
namespace {

using u128 = unsigned __int128;

u128 hash_range(const std::vector<RowColumn>& columns, std::int64_t begin, std::int64_t end) {
    std::string row;
    row.reserve(256);
    u128 acc = 0;
    for (std::int64_t i = begin; i < end; ++i) {
        row.clear();
        for (std::size_t j = 0; j < columns.size(); ++j) {
            if (j) row += '|';
            append_value(row, columns[j], i);
        }
        Digest128 d = md5(reinterpret_cast<const unsigned char*>(row.data()), row.size());
        acc += (u128(d.hi) << 64) | u128(d.lo);  // wraps modulo 2^128
    }
    return acc;
}

}  // namespace

Hash128 hash_rows(const std::vector<RowColumn>& columns, std::int64_t n_rows, int n_threads) {
    if (n_rows <= 0) return {0, 0};
    // the sum is order-free, so rows may be hashed in any grouping
    const std::int64_t min_chunk = 8192;
    const int workers =
        static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(n_threads, n_rows / min_chunk)));
    const std::int64_t chunk = std::max<std::int64_t>(min_chunk, (n_rows + 4 * workers - 1) / (4 * workers));
    std::vector<u128> partial(static_cast<std::size_t>(workers), 0);
    parallel_for(n_rows, workers, chunk, [&](int w, std::int64_t b, std::int64_t e) {
        partial[static_cast<std::size_t>(w)] += hash_range(columns, b, e);
    });
    u128 total = 0;
    for (u128 p : partial) total += p;
    return {static_cast<std::uint64_t>(total >> 64), static_cast<std::uint64_t>(total)};
}

}  // namespace vemo
