// Correlation test kernel: every column is checked, centred (and for Spearman ranked) once, then each
// pair is one dot product. Sums run in long double so the coefficients agree with SciPy's to ~1e-15.
#include "vemo/rules_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "vemo/parallel.hpp"

namespace vemo {

void average_ranks(const double* column, std::int64_t rows, double* ranks) {
    std::vector<std::int64_t> order(static_cast<std::size_t>(rows));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::sort(order.begin(), order.end(), [column](std::int64_t a, std::int64_t b) { return column[a] < column[b]; });
    std::int64_t start = 0;
    while (start < rows) {
        std::int64_t end = start + 1;
        while (end < rows && column[order[end]] == column[order[start]]) ++end;
        // positions start+1 .. end share their mean rank
        const double rank = 0.5 * static_cast<double>(start + 1 + end);
        for (std::int64_t k = start; k < end; ++k) ranks[order[k]] = rank;
        start = end;
    }
}

namespace {

struct ColumnFacts {
    bool usable = false;  // centred values and scale are set
    bool pos_inf = false, neg_inf = false;
    long double scale = 0.0L;
};

}  // namespace

std::vector<double> correlation_pairs(const double* values, std::int64_t rows, std::int64_t cols, bool spearman,
                                      int n_threads) {
    const int workers = thread_count(n_threads);
    const auto n = static_cast<std::size_t>(rows);
    std::vector<double> centred(n * static_cast<std::size_t>(cols));
    std::vector<ColumnFacts> facts(static_cast<std::size_t>(cols));

    parallel_each(cols, workers, 1, [&](int, std::int64_t c) {
        const double* x = values + static_cast<std::size_t>(c) * n;
        double* out = centred.data() + static_cast<std::size_t>(c) * n;
        ColumnFacts& f = facts[static_cast<std::size_t>(c)];
        if (rows < 2) return;
        bool constant = true, has_nan = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(x[i])) has_nan = true;
            else if (x[i] == std::numeric_limits<double>::infinity()) f.pos_inf = true;
            else if (x[i] == -std::numeric_limits<double>::infinity()) f.neg_inf = true;
            if (!(x[i] == x[0])) constant = false;
        }
        if (constant || has_nan) return;
        if (!spearman && rows == 2) {
            // pearsonr's two-point answer: the product of the two steps' signs
            const double step = x[1] - x[0];
            out[0] = static_cast<double>((step > 0) - (step < 0));
            f.scale = 1.0L;
            f.usable = true;
            return;
        }
        if (!spearman && (f.pos_inf || f.neg_inf)) return;
        long double sum_sq = 0.0L;
        if (spearman) {
            average_ranks(x, rows, out);
            const double middle = 0.5 * static_cast<double>(rows + 1);
            for (std::size_t i = 0; i < n; ++i) {
                out[i] -= middle;
                sum_sq += static_cast<long double>(out[i]) * out[i];
            }
        } else {
            long double sum = 0.0L;
            for (std::size_t i = 0; i < n; ++i) sum += x[i];
            const double mean = static_cast<double>(sum / static_cast<long double>(rows));
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = x[i] - mean;
                sum_sq += static_cast<long double>(out[i]) * out[i];
            }
        }
        if (sum_sq > 0.0L) {
            f.scale = std::sqrt(sum_sq);
            f.usable = true;
        }
    });

    const std::int64_t pairs = cols * (cols - 1) / 2;
    std::vector<double> result(static_cast<std::size_t>(std::max<std::int64_t>(pairs, 0)),
                               std::numeric_limits<double>::quiet_NaN());
    std::vector<std::int64_t> first(static_cast<std::size_t>(std::max<std::int64_t>(cols, 1)), 0);
    for (std::int64_t i = 1; i < cols; ++i) first[i] = first[i - 1] + (cols - i);
    const std::size_t length = (!spearman && rows == 2) ? 1 : n;
    parallel_each(pairs, workers, 8, [&](int, std::int64_t k) {
        // column i owns pairs first[i] .. first[i] + cols - i - 2
        const std::int64_t i = std::upper_bound(first.begin(), first.begin() + cols, k) - first.begin() - 1;
        const std::int64_t j = i + 1 + (k - first[i]);
        const ColumnFacts& fi = facts[static_cast<std::size_t>(i)];
        const ColumnFacts& fj = facts[static_cast<std::size_t>(j)];
        if (!fi.usable || !fj.usable) return;
        // SciPy looks for NaN in the sum of both columns, where +inf and -inf together make one
        if (spearman && (fi.pos_inf || fj.pos_inf) && (fi.neg_inf || fj.neg_inf)) return;
        const double* a = centred.data() + static_cast<std::size_t>(i) * n;
        const double* b = centred.data() + static_cast<std::size_t>(j) * n;
        long double dot = 0.0L;
        for (std::size_t r = 0; r < length; ++r) dot += static_cast<long double>(a[r]) * b[r];
        const double coefficient = static_cast<double>(dot / (fi.scale * fj.scale));
        result[static_cast<std::size_t>(k)] = std::max(-1.0, std::min(1.0, coefficient));
    });
    return result;
}

}  // namespace vemo
