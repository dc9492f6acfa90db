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

// A column read in place: a typed buffer with a stride (in elements) and its rule for missing cells.
enum class CellType { F64, F32, I64, I32, I16, I8, U64, U32, U16, U8 };
enum class MissingRule {
    NAN_ONLY = 0,  // floats: NaN is missing; integers and bools have no missing cell
    NAT = 1,       // int64 ticks of dates or durations: INT64_MIN is missing, no tick counts as zero
    NEGATIVE = 2,  // factorised codes: a negative code is missing
};
struct CellColumn {
    CellType type;
    MissingRule missing;
    const void* data;
    std::int64_t stride;
};

// For each row, how many rows share its values in every column; 0 where a cell is missing.
// Floats compare with == (so 0.0 equals -0.0); every other type compares its bits.
void duplicate_counts(const std::vector<CellColumn>& columns, std::int64_t n, std::int64_t* counts, int workers);

// Per column: cells that are missing or equal zero (false for bools; never for date ticks).
void null_or_zero_counts(const std::vector<CellColumn>& columns, std::int64_t n, std::int64_t* counts, int workers);

// Per column: values x with |(x - mean) / spread| > threshold, computed in double precision; 0 where the
// spread is not above 0. NaN never counts.
void zscore_exceed_counts(const std::vector<const double*>& columns, const std::vector<std::int64_t>& strides,
                          std::int64_t n, const double* means, const double* spreads, double threshold,
                          std::int64_t* counts, int workers);

}  // namespace vemo
