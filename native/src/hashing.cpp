#include "vemo/hashing.hpp"

#include <algorithm>
#include <thread>

#include "vemo/md5.hpp"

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
    const std::int64_t min_chunk = 8192;
    std::int64_t workers = std::max<std::int64_t>(1, std::min<std::int64_t>(n_threads, n_rows / min_chunk));
    std::vector<u128> partial(static_cast<std::size_t>(workers), 0);
    if (workers == 1) {
        partial[0] = hash_range(columns, 0, n_rows);
    } else {
        std::vector<std::thread> pool;
        std::int64_t step = (n_rows + workers - 1) / workers;
        for (std::int64_t w = 0; w < workers; ++w) {
            std::int64_t b = w * step, e = std::min(n_rows, b + step);
            pool.emplace_back([&, w, b, e] { partial[static_cast<std::size_t>(w)] = hash_range(columns, b, e); });
        }
        for (auto& t : pool) t.join();
    }
    u128 total = 0;
    for (u128 p : partial) total += p;
    return {static_cast<std::uint64_t>(total >> 64), static_cast<std::uint64_t>(total)};
}

}  // namespace vemo
