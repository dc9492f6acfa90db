// Recommender ranking and diversity: left joins on codes, per-user top-k lists, cosine similarity sums.
// n_threads: workers of the loops over groups and rows (see parallel.hpp).
#pragma once
#include <cstdint>
#include <vector>

namespace vemo {

// Row pairs of a left join on equal (group, key) pairs, in the order pandas' left merge gives:
// left rows in order, each repeated once per matching right row (right rows in order); a left
// row without a match appears once with right index -1. Groups are codes in [0, n_groups).
void left_join_keys(const std::int64_t* left_group, const std::int64_t* left_key, std::int64_t n_left,
                    const std::int64_t* right_group, const std::int64_t* right_key, std::int64_t n_right,
                    std::int64_t n_groups, std::vector<std::int64_t>& left_rows,
                    std::vector<std::int64_t>& right_rows, int n_threads);

// Per-group top-k lists. Rows with code < 0 belong to no group. Each group's rows are ordered by
// score descending, stable, NaN last, and the first k are kept (all when the group is smaller).
// rows: kept row positions, group after group (codes ascending); offsets: n_groups + 1 bounds;
// position: k + 1 - r, r the ascending rank among the group's kept scores with ties ranked by
// order of appearance; NaN for a NaN score.
void group_top_k(const std::int64_t* codes, std::int64_t n, std::int64_t n_groups, const double* scores,
                 std::int64_t k, std::vector<std::int64_t>& rows, std::vector<std::int64_t>& offsets,
                 std::vector<double>& position, int n_threads);

// sum(S) - trace(S) for S the cosine similarity matrix of the rows of x (n x d, row-major), from
// the normalised rows alone: |sum_i u_i|^2 - sum_i |u_i|^2. Rows are normalised as scikit-learn
// does: a norm below 10 * eps leaves the row as it is.
double cosine_offdiagonal_sum(const double* x, std::int64_t n, std::int64_t d);

// Per group of consecutive rows of x (bounds in offsets): mean cosine similarity over ordered
// pairs of distinct rows; NaN for a group of one row.
void group_mean_cosine(const double* x, std::int64_t d, const std::int64_t* offsets, std::int64_t n_groups,
                       double* out, int n_threads);

}  // namespace vemo
