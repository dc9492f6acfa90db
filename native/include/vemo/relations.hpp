// Table-relation search: which combinations of a table's columns could another table be grouped by?
#pragma once
#include <cstdint>
#include <vector>

namespace vemo {

// The combinations whose product of distinct counts is close enough to a row count.
struct GroupingMatches {
    std::int64_t width = 0;             // columns per row of `columns`
    std::vector<std::int64_t> columns;  // one row of `width` column positions per match, padded with -1
    std::vector<std::int64_t> products; // the product of the match's counts, -1 when it exceeds int64
};

// Every combination of 1..max_depth of the n columns, smaller sizes first and lexicographic within a
// size (the order of itertools.combinations), whose product x of `counts` passes
// similar_count(x, rows, margin). Products are exact however large; one that a double cannot hold
// raises std::overflow_error, as Python's int-to-float conversion does.
GroupingMatches grouping_matches(const std::int64_t* counts, std::int64_t n, std::int64_t max_depth,
                                 std::int64_t rows, double margin, int n_threads);

// x (a non-negative integer rounded to a double) is within margin of y, measured against |x|:
// x - d <= y <= x + d with d = |x| - margin * |x|, in double arithmetic, the comparisons with y exact.
bool similar_count(double x, std::int64_t y, double margin);

// The exact product of the given counts rounded to nearest double (ties to even);
// std::overflow_error when it is 2**1024 or more.
double product_to_double(const std::vector<std::uint64_t>& factors);

}  // namespace vemo
