// Split scoring of the bias and concept-drift segment trees: both sides of every candidate of a
// node's columns from per-side counts, in one pass over the node's rows per column.
#pragma once
#include <cstdint>
#include <vector>

#include "vemo/trees.hpp"

namespace vemo::trees_bias {

// Classes of every row of both tables (codes >= 0, one per row of the whole table), in ascending
// class order. all_targets / all_features: every class is listed in a side's table; otherwise only
// the classes that occur on either side of the segment.
struct DriftClasses {
    const std::int64_t* x_target = nullptr;
    const std::int64_t* x_feature = nullptr;
    const std::int64_t* y_target = nullptr;
    const std::int64_t* y_feature = nullptr;
    std::int64_t n_target = 0, n_feature = 0;
    bool all_targets = true, all_features = true;
    int kind = 2;  // per-class distance: 0 Wasserstein, 1 Jensen-Shannon, 2 relative entropy
};

// The segment's drift from its two T x F count tables (row-major): for every feature class with rows
// on both sides, the distance between the columns of P(target | feature) of the base and of the
// comparison side; the running maximum over them in ascending class order (0.0 when none). Returns
// false when a side holds no row (no score).
bool drift_of_counts(const std::int64_t* base, const std::int64_t* comparison, const DriftClasses& classes,
                     double* value);

// Both sides of every candidate: base-row counts and drift, none flags for sides without a score.
void concept_drift_split_scores(const std::vector<trees::ColumnTask>& tasks, const DriftClasses& classes,
                                const std::int64_t* x_rows, std::int64_t n_x, const std::int64_t* y_rows,
                                std::int64_t n_y, int n_threads, std::int64_t* num_lhs, std::int64_t* num_rhs,
                                double* left, double* right, std::uint8_t* left_none, std::uint8_t* right_none);

// Pearson's coefficient of both sides (<= cut, > cut; a NaN split value on neither) of every ascending
// cut, from running co-moments over the rows in split order (one sort, one sweep each way), clipped to
// [-1, 1] as numpy.corrcoef clips; NaN below two rows, for a constant sample or a side holding a
// value that is not finite. Without groups the side's value goes to values[4k + 2s] (and 0 to
// values[4k + 2s + 1]); with groups (1 privileged, 2 unprivileged, 0 neither) the privileged rows
// give values[4k + 2s], the unprivileged ones values[4k + 2s + 1]. counts[2k + s]: rows of side s.
void pearson_threshold_sides(const double* split, std::int64_t n, const double* cuts, std::int64_t n_cuts,
                             const double* x, const double* y, const std::int8_t* group, std::int64_t* counts,
                             double* values);

}  // namespace vemo::trees_bias
