// Column-kind guessing: does a column hold fewer distinct values than a limit?
#pragma once
#include <cstdint>

namespace vemo {

// A table of n_cols columns of n_rows values; element (c, r) sits at data[c * col_stride + r * row_stride]
// (strides in elements, as a pandas block or a transposed frame lays them out).
template <typename T>
struct StridedColumns {
    const T* data;
    std::int64_t n_cols;
    std::int64_t n_rows;
    std::int64_t col_stride;
    std::int64_t row_stride;
};

// out[c] = column c holds fewer than `limit` distinct values. Floats count every NaN as one value and
// -0.0 as 0.0, as pandas' unique does. A column stops being read once `limit` distinct values are seen.
// Runs on worker threads; touches no Python object.
template <typename T>
void few_distinct(const StridedColumns<T>& table, std::int64_t limit, bool* out, int n_threads);

}  // namespace vemo
