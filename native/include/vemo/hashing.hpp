// Order-free frame hash: sum mod 2^128 of MD5(row text), row text = str() of each value joined by "|".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vemo {

enum class ColumnKind : int { Int64 = 0, UInt64 = 1, Float64 = 2, Bool = 3, Timestamp = 4, Text = 5 };

struct HashColumn {
    ColumnKind kind;
    const void* data = nullptr;           // numeric kinds: n_rows contiguous values
    std::int64_t ticks_per_second = 1;     // Timestamp kind
    const char* text = nullptr;            // Text kind: UTF-8 arena
    const std::int64_t* offsets = nullptr; // Text kind: n_rows + 1 offsets into the arena
};

struct Hash128 {
    std::uint64_t hi;
    std::uint64_t lo;
};

// Runs on worker threads; touches no Python object.
Hash128 hash_rows(const std::vector<HashColumn>& columns, std::int64_t n_rows, int n_threads);

}  // namespace vemo
