// Kernels of the drift scans: class tables of the target within the classes of a feature,
// per-class distances of the built-in concept-drift measures, and the two-sample KS statistic.
#pragma once
#include <cstdint>

namespace vemo {

// Class of each value among ascending cut points, as numpy.digitize(v, cuts) - 1: the number of
// cut points at or below v, minus one. NaN and values below the first cut point get -1.
void digitize_codes(const double* values, std::int64_t n, const double* cuts, std::int64_t n_cuts,
                    std::int64_t* codes);

// numpy.histogram(values, edges) counts for edges that do not decrease (no NaN): bin k holds
// e_k <= v < e_(k+1), the last bin also v == last edge. Near-uniform edges (the drift scans' equal-
// width breakpoints) are found by arithmetic and corrected against the edges, so the counts are
// exact whatever the rounding of the edges.
void bin_counts(const double* values, std::int64_t n, const double* edges, std::int64_t n_edges,
                std::int64_t* counts);

// T x F table (row-major) of P(target class | feature class) over the rows where both codes are
// >= 0: (c(t, f) / n) / (c(f) / n), 0 where feature class f has no row.
void conditional_table(const std::int64_t* target_codes, const std::int64_t* feature_codes, std::int64_t n_rows,
                       std::int64_t n_target, std::int64_t n_feature, double* table);

// The same with the feature classes digitized from values against ascending cut points, as
// digitize_codes does (F = n_cuts), without a codes array in between.
void conditional_table_binned(const std::int64_t* target_codes, const double* values, std::int64_t n_rows,
                              std::int64_t n_target, const double* cuts, std::int64_t n_cuts, double* table);

// scipy.stats.wasserstein_distance of two samples (n_u, n_v >= 1), NaN sorting last as NumPy sorts.
double wasserstein_1d(const double* u, std::int64_t n_u, const double* v, std::int64_t n_v);

// scipy.spatial.distance.jensenshannon(p, q) with the natural logarithm.
double jensen_shannon_1d(const double* p, const double* q, std::int64_t n);

// scipy.stats.entropy(p, q): relative entropy of p from q, both first divided by their sums.
double kl_divergence_1d(const double* p, const double* q, std::int64_t n);

// The three measures for every column of two T x F row-major tables; a null output is skipped.
// Columns are strided, so each is gathered first.
void class_distances(const double* p, const double* q, std::int64_t n_rows, std::int64_t n_cols, double* emd,
                     double* js, double* kl);

// Two-sided statistic of scipy.stats.ks_2samp for two samples without NaN (n_a, n_b >= 1): the
// larger of max(cdf_a - cdf_b) and -min(cdf_a - cdf_b) clipped to [0, 1], the CDFs taken at every
// pooled value. Returns NaN when a sample holds NaN.
double ks_statistic(const double* a, std::int64_t n_a, const double* b, std::int64_t n_b);

// The same from counts per class, classes in ascending order of their values (classes without
// rows on both sides are skipped, as they are no data point).
double ks_statistic_counts(const std::int64_t* count_a, const std::int64_t* count_b, std::int64_t n_classes);

}  // namespace vemo
