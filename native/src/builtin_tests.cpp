// Z-score outliers per column: mean and sample standard deviation as pandas computes them, then the
// strict threshold test on (x - mean) / std.
#include "vemo/builtin_tests.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vemo/measures.hpp"
#include "vemo/parallel.hpp"

namespace vemo {
namespace {

constexpr std::int64_t kBuffer = 8192; // NumPy's reduction hands its inner loop at most this many items

// add.reduce as NumPy runs it on f(0), ..., f(n - 1): from the identity 0.0, one pairwise sum per
// buffer-sized chunk, in order.
template <class F>
double numpy_sum(const F& f, std::int64_t n) {
    std::vector<double> buffer(static_cast<std::size_t>(std::min(kBuffer, n)));
    double total = 0.0;
    for (std::int64_t begin = 0; begin < n; begin += kBuffer) {
        const std::int64_t size = std::min(kBuffer, n - begin);
        for (std::int64_t i = 0; i < size; ++i) buffer[static_cast<std::size_t>(i)] = f(begin + i);
        total += pairwise_sum(buffer.data(), size);
    }
    return total;
}

ZOutliers column_outliers(const ZColumn& c, std::int64_t n, double threshold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto at = [&](std::int64_t i) { return c.data[i * c.stride]; };
    std::int64_t missing = 0;  // counted in the same pass: the sum visits every item once
    const double total = numpy_sum(
        [&](std::int64_t i) {
            const double x = at(i);
            const bool nan = std::isnan(x);
            missing += nan;
            return nan ? 0.0 : x;
        },
        n);
    const std::int64_t count = n - missing;
    ZOutliers out;
    out.mean = count > 0 ? total / static_cast<double>(count) : nan;
    if (count > 1) {
        const double avg = total / static_cast<double>(count);
        const double squares = numpy_sum(
            [&](std::int64_t i) {
                double x = at(i);
                if (std::isnan(x)) return 0.0;
                double d = avg - x;
                return d * d;
            },
            n);
        out.std = std::sqrt(squares / static_cast<double>(count - 1));
    } else {
        out.std = nan;
    }
    if (std::isnan(out.std) || std::isnan(threshold)) return out;
    for (std::int64_t i = 0; i < n; ++i) {
        const double z = (at(i) - out.mean) / out.std;
        if (std::fabs(z) > threshold) out.rows.push_back(i);  // false for NaN
    }
    return out;
}

}  // namespace

void zscore_outliers(const std::vector<ZColumn>& columns, std::int64_t n, double threshold,
                     std::vector<ZOutliers>& out, int workers) {
    out.assign(columns.size(), ZOutliers{});
    parallel_each(static_cast<std::int64_t>(columns.size()), workers, 1,
                  [&](int, std::int64_t k) { out[k] = column_outliers(columns[k], n, threshold); });
}

}  // namespace vemo
