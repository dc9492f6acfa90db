// Association statistics for rule mining: dense-rank Spearman matrices, Kruskal-Wallis H over
// average ranks, chi-square and bias-corrected Cramer's V of contingency tables.
#pragma once
#include <cstdint>

namespace vemo {

// Dense ranks 1, 2, ... of a[0..n): equal values share a rank, each NaN takes its own rank above
// every number, NaNs in index order. n >= 1.
void dense_ranks(const double* a, std::int64_t n, double* out);

// Pearson's coefficient with every sum taken one element at a time in index order and a single
// square root of the product of the two spreads; 0.0 when that root is 0. n >= 1.
double pearson_in_order(const double* x, const double* y, std::int64_t n);

// out (k x k, row-major): cell (i, j) = Pearson of the dense ranks of columns i and j of the
// column-major n x k `data`. Each column is ranked once. n >= 1.
void spearman_matrix(const double* data, std::int64_t n, std::int64_t k, double* out, int n_threads);

// Average ranks (ties share the mean of the positions they span), as SciPy's rankdata gives them:
// every rank is NaN when a holds a NaN.
void average_ranks_or_nan(const double* a, std::int64_t n, double* out);

// Kruskal-Wallis H without tie correction over groups 0..n_groups-1 (group[i] names the group of
// values[i]): 12 / (N (N + 1)) * sum(R_g^2 / n_g) - 3 (N + 1). NaN when a value is NaN or a group is empty.
double kruskal_h(const double* values, const std::int64_t* group, std::int64_t n, std::int64_t n_groups);

// Pearson's chi-square (no continuity correction) of a row-major r x k table, cells taken row-major.
double chi2_table(const double* table, std::int64_t r, std::int64_t k);

// Bias-corrected Cramer's V of a row-major r x k table.
double cramers_v_table(const double* table, std::int64_t r, std::int64_t k);

// out (c x c, row-major): Cramer's V of the cross table of every ordered pair (a rows, b columns) of the column-major
// n x c code matrix (code -1 = missing, rows missing in either column left out; table rows and columns
// are the codes that occur, ascending). NaN on the diagonal and for a pair whose table has no cell.
// levels[j] bounds the codes of column j (codes < levels[j]).
void cramers_v_pairs(const std::int64_t* codes, std::int64_t n, std::int64_t c, const std::int64_t* levels,
                     double* out, int n_threads);

// The number of distinct values of v[0..n), counted up to `cap` (the count stops there): every NaN is
// one value, -0.0 equals 0.0.
std::int64_t distinct_upto_f64(const double* v, std::int64_t n, std::int64_t cap);
std::int64_t distinct_upto_i64(const std::int64_t* v, std::int64_t n, std::int64_t cap);

}  // namespace vemo
