// One-pass group statistics over factorised codes: data profiles and integrity checks.
#pragma once
#include <cstdint>
#include <vector>

namespace vemo {

// Per group: distinct non-missing value codes and missing values (code -1). Rows with group -1 are skipped.
void group_distinct_missing(const std::int64_t* groups, const std::int64_t* values, std::int64_t n,
                            std::int64_t n_groups, std::int64_t n_values, std::int64_t* distinct,
                            std::int64_t* missing);

// Per group: min and max ignoring NaN; NaN where a group has no number.
void group_minmax_f64(const std::int64_t* groups, const double* values, std::int64_t n, std::int64_t n_groups,
                      double* lo, double* hi);

// Per group: min and max of the values other than `skip`; count says how many were seen.
void group_minmax_i64(const std::int64_t* groups, const std::int64_t* values, std::int64_t n,
                      std::int64_t n_groups, bool use_skip, std::int64_t skip, std::int64_t* lo, std::int64_t* hi,
                      std::int64_t* count);

// For each row, how many rows share its codes in every column; 0 where a code is -1 (missing).
void duplicate_counts(const std::vector<const std::int64_t*>& codes, const std::vector<std::int64_t>& cardinality,
                      std::int64_t n, std::int64_t* counts);

}  // namespace vemo
