// Split scoring of the issue trees: every cut value of one column of a node in one call.
#pragma once
#include <cstdint>

namespace vemo::issue_trees {

enum MeasureKind : int { PEARSON = 0, CRAMERSV = 1, RANKBISERIAL = 2 };

// The measure's two samples over a node's rows: codes (-1 missing) or numbers, per kind.
struct Pair {
    int kind = PEARSON;
    const std::int64_t* a_codes = nullptr;
    std::int64_t na_codes = 0;
    const double* a_values = nullptr;
    const std::int64_t* b_codes = nullptr;
    std::int64_t nb_codes = 0;
    const double* b_values = nullptr;
};

// Skew of both sides (<= cut, > cut; missing split values on neither) of every cut, from prefix
// counts over the sorted split values. group: 0 neither, 1 privileged, 2 unprivileged.
// out[2k] left side, out[2k + 1] right side.
void skew_sides(const double* split, std::int64_t n, const double* cuts, std::int64_t n_cuts,
                const std::int8_t* group, const std::uint8_t* positive, double* out);

// The measure over both sides of every cut, rows kept in node order. Without groups, the measure of
// the whole side goes to values[4k + 2s]; with groups, the privileged rows of side s give
// values[4k + 2s] and the unprivileged ones values[4k + 2s + 1]. counts[2k + s]: rows of side s.
// overflow is set when a Pearson sum left the double range (the caller asks NumPy then).
void measure_sides(const double* split, std::int64_t n, const double* cuts, std::int64_t n_cuts, const Pair& pair,
                   const std::int8_t* group, std::int64_t* counts, double* values, bool* overflow, int n_threads);

}  // namespace vemo::issue_trees
