// Split scoring of segment trees: every candidate split of a node's columns in one pass per column.
#pragma once
#include <cstdint>
#include <vector>

namespace vemo::trees {

// One column of a node: either full-length values split at ascending thresholds (a candidate takes
// every row at or below its threshold), or per-node-row codes of equality candidates (a candidate
// takes the rows of its code; n_candidates marks a present value that is no candidate, -1 a missing
// one). Rows with a missing value (NaN, code -1) are on neither side of any candidate.
struct Side {
    const double* values = nullptr;
    const std::int64_t* codes = nullptr;
};

struct ColumnTask {
    Side x, y;  // y is used by the two-table kernel only
    const double* thresholds = nullptr;
    std::int64_t n_candidates = 0;
    std::int64_t offset = 0;  // position of the first candidate in the outputs
};

// Bucket of every node row: 0..n_candidates-1 the first candidate whose side holds it, n_candidates
// when none does, -1 when its value is missing.
void bucket_rows(const Side& side, const ColumnTask& task, const std::int64_t* rows, std::int64_t n,
                 std::int32_t* buckets);

// Count-based metrics: counters holds k uint8 counters per row (row-major). Mode 0 scores a side
// counter0 / counter1, mode 1 counter0 / counter1 - counter2 / counter3 (NaN for a zero divisor).
void metric_split_scores(const std::vector<ColumnTask>& tasks, const std::int64_t* rows, std::int64_t n_rows,
                         const std::uint8_t* counters, int k, int mode, int n_threads, std::int64_t* num_lhs,
                         std::int64_t* num_rhs, double* left, double* right);

// Population stability index of both sides of every candidate, base rows against comparison rows,
// binned as the default histogram handler bins: `edges` when given (n_edges >= 2), else n_bins
// equal-width bins (Sturges' rule when n_bins is 0) over the side's pooled range. A side without
// rows in one of the tables has no score (its flag is set).
struct PsiOptions {
    std::int64_t n_bins = 0;
    const double* edges = nullptr;
    std::int64_t n_edges = 0;
    // optional: every row of a table in ascending score order (ties by row), so a large node's rows
    // need no sort of their own
    const std::int64_t* base_order = nullptr;
    const std::int64_t* comparison_order = nullptr;
    std::int64_t n_base = 0, n_comparison = 0;  // table sizes the orders cover
};

void psi_split_scores(const std::vector<ColumnTask>& tasks, const double* base_scores,
                      const std::int64_t* x_rows, std::int64_t n_x, const double* comparison_scores,
                      const std::int64_t* y_rows, std::int64_t n_y, const PsiOptions& options, int n_threads,
                      std::int64_t* num_lhs, std::int64_t* num_rhs, double* left, double* right,
                      std::uint8_t* left_none, std::uint8_t* right_none);

// The same for a categorical score: every base and comparison row's category code (0..n_codes-1, one
// coding of both tables), psi over the categories present on the side, in order of their first
// appearance among the side's base rows, then its comparison rows.
void psi_categorical_split_scores(const std::vector<ColumnTask>& tasks, const std::int64_t* base_codes,
                                  const std::int64_t* x_rows, std::int64_t n_x, const std::int64_t* comparison_codes,
                                  const std::int64_t* y_rows, std::int64_t n_y, std::int64_t n_codes, int n_threads,
                                  std::int64_t* num_lhs, std::int64_t* num_rhs, double* left, double* right,
                                  std::uint8_t* left_none, std::uint8_t* right_none);

}  // namespace vemo::trees
