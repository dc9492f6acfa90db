// Kernels of the built-in tests that run directly on a captured frame.
#pragma once
#include <cstdint>
#include <vector>

namespace vemo {

// One numeric column read in place: `n` doubles `stride` elements apart.
struct ZColumn {
    const double* data;
    std::int64_t stride;
};

struct ZOutliers {
    double mean;                       // of the non-NaN values; NaN when there is none
    double std;                        // sample standard deviation (divisor m - 1); NaN when m < 2
    std::vector<std::int64_t> rows;    // positions with |(x - mean) / std| > threshold, ascending
};

// Per column: mean and standard deviation skipping NaN, summed as NumPy sums (pairwise, NaN read as 0)
// so they agree with pandas' mean and std, then the rows whose |z| exceeds `threshold` strictly.
// A NaN value, and every value of a column whose z is undefined, is never an outlier.
void zscore_outliers(const std::vector<ZColumn>& columns, std::int64_t n, double threshold,
                     std::vector<ZOutliers>& out, int workers);

}  // namespace vemo
