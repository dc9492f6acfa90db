// Split scoring of the exploratory tree: two-sample Kolmogorov-Smirnov distances of both sides of every
// candidate split against the whole target, and the containment matrix of its reported segments.
#pragma once
#include <cstdint>

namespace vemo::trees_eda {

// How a row's bucket places it on a side of candidate k.
enum SideRule : int {
    AT_MOST_CUT = 0,  // bucket: first cut at or above the row's value (n_cuts above all, -1 missing);
                      // left side bucket <= k, right side bucket > k, a missing value on neither side
    EQUAL_CODE = 1,   // bucket: the row's category code (-1 missing); left side code == codes[k],
                      // right side every other row, missing values included
};

// How the cut sides' distances are found; every method gives the same bits.
enum Method : int {
    AUTO = 0,    // BLOCKS for many cuts, ROWS otherwise
    ROWS = 1,    // a pass over the node's rows per block of candidates
    BLOCKS = 2,  // per candidate, only the row blocks whose bound can raise the distance (AT_MOST_CUT)
};

// The node's rows in ascending rank of their target value (ranks index ref_cdf), with their buckets.
// ref_cdf[r] is (rows of the whole target ranked at most r) / n_ref, as the test divides it; an empty
// ref_cdf (n_ranks 0) stands for a target holding a missing value, whose distances are all NaN.
// Out: counts[2k], counts[2k + 1] rows of the left and right side of candidate k; dist[2k], dist[2k + 1]
// their distances, written only when both sides hold at least two rows (NaN otherwise).
void ks_sides(const std::int64_t* ranks, const std::int64_t* buckets, std::int64_t m, int rule,
              std::int64_t n_candidates, const std::int64_t* codes, std::int64_t n_codes, const double* ref_cdf,
              std::int64_t n_ranks, std::int64_t n_ref, std::int64_t* counts, double* dist, int n_threads,
              int method = AUTO);

// out[i * k + j] = 1 when every bit set in mask j is set in mask i (mask j lies inside mask i).
// masks: k rows of n_words 64-bit words each, padding bits zero.
void subset_matrix(const std::uint64_t* masks, std::int64_t k, std::int64_t n_words, std::uint8_t* out,
                   int n_threads);

}  // namespace vemo::trees_eda
