// Pearson and Spearman coefficients of every pair of columns, each column prepared once.
#pragma once
#include <cstdint>
#include <vector>

namespace vemo {

// `values` holds `cols` columns of `rows` float64 values, one column after the other. Returns the
// coefficient of every pair (i, j), i < j, in the order (0,1), (0,2), ..., (1,2), ...; NaN where SciPy's
// pearsonr / spearmanr give NaN: fewer than two rows, a constant column, a NaN in either column; for
// Spearman also +inf and -inf among the pair's values; for Pearson past two rows any infinite value
// (where pearsonr refuses the input). Spearman uses average ranks of tied values.
std::vector<double> correlation_pairs(const double* values, std::int64_t rows, std::int64_t cols, bool spearman,
                                      int n_threads);

// Average ranks (1-based, ties share the mean of their positions) of one column without NaN.
void average_ranks(const double* column, std::int64_t rows, double* ranks);

}  // namespace vemo
