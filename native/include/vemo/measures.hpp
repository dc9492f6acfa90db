// Histogram binning, drift and correlation measures: single samples and many segments per call.
#pragma once
#include <cstdint>
#include <vector>

namespace vemo {

// NumPy's pairwise summation of float64 (np.add.reduce on a contiguous array), bit for bit.
double pairwise_sum(const double* a, std::int64_t n);

// Natural logarithm of each value through the C library, as every kernel takes it. NumPy's np.log
// picks a SIMD loop by CPU and may differ from it in the last bit; Python code whose result must
// match a kernel's, or decides a best split or a tie, takes its logarithms here or from math.log.
void natural_log(const double* values, std::int64_t n, double* out);

// psi of two count vectors over the same bins (shares count / n, an empty share standing in as
// 0.0001), summed as np.sum sums; `terms` is scratch.
double psi_of_counts(const std::int64_t* ce, std::int64_t ne, const std::int64_t* cn, std::int64_t nn,
                     std::int64_t n_bins, std::vector<double>& terms);

// Counting of numpy.histogram with explicit edges (non-decreasing, no NaN): bin i holds
// e_i <= v < e_(i+1), the last bin also v == last edge; NaN and values outside are not counted.
void histogram_counts(const double* values, std::int64_t n, const double* edges, std::int64_t n_edges,
                      std::int64_t* counts);

// Codes of `keys` in order of first appearance (0, 1, ...); returns the number of distinct keys.
// Keys are compared as raw 64-bit words: callers canonicalise floats (one NaN, one zero) first.
std::int64_t first_appearance_codes(const std::uint64_t* keys, std::int64_t n, std::int64_t* codes);

// The same for integers; a narrow range of values is coded through a direct table.
std::int64_t first_appearance_codes_i64(const std::int64_t* values, std::int64_t n, std::int64_t* codes);

// Rows of a sample that make up each segment: CSR offsets and row positions; with no offsets every
// segment is the whole sample.
struct Segments {
    const std::int64_t* indptr = nullptr;
    const std::int64_t* rows = nullptr;
    std::int64_t n_rows = 0;

    std::int64_t size(std::int64_t s) const { return indptr ? indptr[s + 1] - indptr[s] : n_rows; }
    std::int64_t row(std::int64_t s, std::int64_t i) const { return indptr ? rows[indptr[s] + i] : i; }
};

enum PsiStatus : std::int8_t { PSI_VALUE = 0, PSI_EMPTY = 1, PSI_FALLBACK = 2 };
enum BinMode : int { BIN_WIDTH = 0, BIN_QUANTILES = 1, BIN_GRID = 2, BIN_BREAKPOINTS = 3 };

// PSI of each segment of `expected` against the same segment of `fresh`, binned as the default
// histogram handler does, missing values (NaN) left out. status: PSI_VALUE, PSI_EMPTY (a side
// without values: no PSI), or
// PSI_FALLBACK (non-finite values or edges the counting refuses: the caller computes that one).
// number_of_bins <= 0 takes Sturges' rule with a floor of 10.
void psi_numeric_batch(const double* expected, const Segments& es, const double* fresh, const Segments& ns,
                       std::int64_t n_segments, std::int64_t number_of_bins, int mode, const double* breakpoints,
                       std::int64_t n_breakpoints, double* values, std::int8_t* status, int n_threads);

// Same for categories: codes of one factorisation of both samples (every code in [0, n_codes)),
// categories ordered by first appearance in the segment's expected rows, then its new rows.
void psi_categorical_batch(const std::int64_t* expected, const Segments& es, const std::int64_t* fresh,
                           const Segments& ns, std::int64_t n_codes, std::int64_t n_segments, double* values,
                           std::int8_t* status, int n_threads);

// numpy.corrcoef(x, y)[0, 1] of each segment; NaN below two rows. overflow: 1 where finite values
// gave sums beyond the largest double (out NaN): the caller asks numpy for that one.
void pearson_batch(const double* x, const double* y, const Segments& seg, std::int64_t n_segments, double* out,
                   std::int8_t* overflow, int n_threads);

// Cramér's V of each segment from category codes (-1: missing, left out of the table).
void cramersv_batch(const std::int64_t* cx, std::int64_t nx_codes, const std::int64_t* cy, std::int64_t ny_codes,
                    const Segments& seg, std::int64_t n_segments, double* out, int n_threads);

// Signed rank-biserial correlation of the pair of categories with the largest magnitude.
void rankbiserial_batch(const std::int64_t* cx, std::int64_t n_codes, const double* y, const Segments& seg,
                        std::int64_t n_segments, double* out, int n_threads);

// Epsilon squared of the tie-corrected Kruskal-Wallis H over the categories of each segment.
void epsilon_square_batch(const std::int64_t* cx, std::int64_t n_codes, const double* y, const Segments& seg,
                          std::int64_t n_segments, double* out, int n_threads);

}  // namespace vemo
