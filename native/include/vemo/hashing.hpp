// Order-free frame hash: sum mod 2^128 of MD5(row text), row text = str() of each value joined by "|".
#pragma once
#include <cstdint>
#include <vector>

#include "vemo/rows.hpp"

namespace vemo {

struct Hash128 {
    std::uint64_t hi;
    std::uint64_t lo;
};

// Runs on worker threads; touches no Python object.
Hash128 hash_rows(const std::vector<RowColumn>& columns, std::int64_t n_rows, int n_threads);

}  // namespace vemo
