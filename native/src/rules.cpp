// Association statistics for rule mining. Sums run one element at a time in the order the Python
// definitions use, so results agree bit for bit (the build disables contraction).
#include "vemo/rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "vemo/parallel.hpp"
#include "vemo/rules_correlation.hpp"

namespace vemo {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

void dense_ranks(const double* a, std::int64_t n, double* out) {
    if (n <= 0) return;
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    // NaN after every number, NaNs in index order (each takes its own rank, so the order shows).
    std::stable_sort(order.begin(), order.end(), [a](std::int64_t i, std::int64_t j) {
        const double x = a[i], y = a[j];
        if (std::isnan(x)) return false;
        return std::isnan(y) || x < y;
    });
    double rank = 1.0;
    out[order[0]] = rank;
    for (std::int64_t i = 1; i < n; ++i) {
        if (a[order[i]] != a[order[i - 1]]) rank += 1.0;
        out[order[i]] = rank;
    }
}

double pearson_in_order(const double* x, const double* y, std::int64_t n) {
    double xm = 0.0, ym = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        xm += x[i];
        ym += y[i];
    }
    xm /= static_cast<double>(n);
    ym /= static_cast<double>(n);
    double num = 0.0, sxx = 0.0, syy = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double dx = x[i] - xm, dy = y[i] - ym;
        num += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    const double den = std::sqrt(sxx * syy);
    if (den == 0.0) return 0.0;
    return num / den;
}

void spearman_matrix(const double* data, std::int64_t n, std::int64_t k, double* out, int n_threads) {
    // Per column: its rank deviations from the rank mean and their sum of squares, exactly the
    // intermediate values the per-cell procedure computes for that column.
    std::vector<double> dev(static_cast<std::size_t>(n * k));
    std::vector<double> spread(static_cast<std::size_t>(k));
    const int workers = thread_count(n_threads);
    parallel_each(k, workers, 1, [&](int, std::int64_t j) {
        double* d = dev.data() + j * n;
        dense_ranks(data + j * n, n, d);
        double mean = 0.0;
        for (std::int64_t i = 0; i < n; ++i) mean += d[i];
        mean /= static_cast<double>(n);
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            d[i] -= mean;
            s += d[i] * d[i];
        }
        spread[static_cast<std::size_t>(j)] = s;
    });
    parallel_each(k, workers, 1, [&](int, std::int64_t a) {
        const double* da = dev.data() + a * n;
        for (std::int64_t b = 0; b < k; ++b) {
            const double* db = dev.data() + b * n;
            double num = 0.0;
            for (std::int64_t i = 0; i < n; ++i) num += da[i] * db[i];
            const double den = std::sqrt(spread[static_cast<std::size_t>(a)] * spread[static_cast<std::size_t>(b)]);
            out[a * k + b] = den == 0.0 ? 0.0 : num / den;
        }
    });
}

void average_ranks_or_nan(const double* a, std::int64_t n, double* out) {
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) {
            std::fill(out, out + n, kNaN);
            return;
        }
    }
    average_ranks(a, n, out);
}

double kruskal_h(const double* values, const std::int64_t* group, std::int64_t n, std::int64_t n_groups) {
    std::vector<double> ranks(static_cast<std::size_t>(n));
    average_ranks_or_nan(values, n, ranks.data());
    std::vector<double> rank_sum(static_cast<std::size_t>(n_groups), 0.0);
    std::vector<std::int64_t> size(static_cast<std::size_t>(n_groups), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        rank_sum[static_cast<std::size_t>(group[i])] += ranks[static_cast<std::size_t>(i)];
        ++size[static_cast<std::size_t>(group[i])];
    }
    double squares = 0.0;
    for (std::int64_t g = 0; g < n_groups; ++g) {
        const double r = rank_sum[static_cast<std::size_t>(g)];
        squares += r * r / static_cast<double>(size[static_cast<std::size_t>(g)]);  // 0/0 = NaN for an empty group
    }
    return (12.0 / static_cast<double>(n * (n + 1))) * squares - static_cast<double>((n + 1) * 3);
}

double chi2_table(const double* t, std::int64_t r, std::int64_t k) {
    double n = 0.0;
    for (std::int64_t i = 0; i < r * k; ++i) n += t[i];
    std::vector<double> rows(static_cast<std::size_t>(r), 0.0), cols(static_cast<std::size_t>(k), 0.0);
    for (std::int64_t i = 0; i < r; ++i)
        for (std::int64_t j = 0; j < k; ++j) {
            rows[static_cast<std::size_t>(i)] += t[i * k + j];
            cols[static_cast<std::size_t>(j)] += t[i * k + j];
        }
    double chi2 = 0.0;
    for (std::int64_t i = 0; i < r; ++i)
        for (std::int64_t j = 0; j < k; ++j) {
            const double expected = (rows[static_cast<std::size_t>(i)] * cols[static_cast<std::size_t>(j)]) / n;
            if (expected > 0) {
                const double d = t[i * k + j] - expected;
                chi2 += d * d / expected;
            }
        }
    return chi2;
}

double cramers_v_table(const double* t, std::int64_t r, std::int64_t k) {
    const double chi2 = chi2_table(t, r, k);
    double n = 0.0;
    for (std::int64_t i = 0; i < r * k; ++i) n += t[i];
    if (n <= 1) return 0.0;
    const double phi2 = chi2 / n;
    double phi2corr = phi2 - static_cast<double>((k - 1) * (r - 1)) / (n - 1);
    if (phi2corr < 0) phi2corr = 0.0;
    const double rcorr = static_cast<double>(r) - static_cast<double>((r - 1) * (r - 1)) / (n - 1);
    const double kcorr = static_cast<double>(k) - static_cast<double>((k - 1) * (k - 1)) / (n - 1);
    const double den = std::min(rcorr - 1, kcorr - 1);
    if (den <= 0) return 0.0;
    return std::sqrt(phi2corr / den);
}

void cramers_v_pairs(const std::int64_t* codes, std::int64_t n, std::int64_t c, const std::int64_t* levels,
                     double* out, int n_threads) {
    for (std::int64_t i = 0; i < c; ++i) out[i * c + i] = kNaN;
    // every ordered pair: cell (a, b) has a's values as the table's rows, as the Python path builds it
    const std::int64_t cells = c * c;
    parallel_each(cells, thread_count(n_threads), 1, [&](int, std::int64_t p) {
        const std::int64_t a = p / c, b = p % c;
        if (a == b) return;
        const std::int64_t* ca = codes + a * n;
        const std::int64_t* cb = codes + b * n;
        const std::int64_t la = levels[a], lb = levels[b];
        std::vector<std::int64_t> ra(static_cast<std::size_t>(la), -1), rb(static_cast<std::size_t>(lb), -1);
        for (std::int64_t i = 0; i < n; ++i)
            if (ca[i] >= 0 && cb[i] >= 0) {
                ra[static_cast<std::size_t>(ca[i])] = 0;
                rb[static_cast<std::size_t>(cb[i])] = 0;
            }
        // occurring codes, ascending, become the table's rows and columns
        std::int64_t r = 0, k = 0;
        for (auto& x : ra)
            if (x == 0) x = r++;
        for (auto& x : rb)
            if (x == 0) x = k++;
        double v = kNaN;
        if (r > 0 && k > 0) {
            std::vector<double> table(static_cast<std::size_t>(r * k), 0.0);
            for (std::int64_t i = 0; i < n; ++i)
                if (ca[i] >= 0 && cb[i] >= 0)
                    table[static_cast<std::size_t>(ra[static_cast<std::size_t>(ca[i])] * k +
                                                   rb[static_cast<std::size_t>(cb[i])])] += 1.0;
            v = cramers_v_table(table.data(), r, k);
        }
        out[a * c + b] = v;
    });
}

std::int64_t distinct_upto_f64(const double* v, std::int64_t n, std::int64_t cap) {
    std::vector<double> seen;
    bool nan_seen = false;
    for (std::int64_t i = 0; i < n && static_cast<std::int64_t>(seen.size()) + nan_seen < cap; ++i) {
        const double x = v[i];
        if (std::isnan(x)) {
            nan_seen = true;
        } else if (std::find(seen.begin(), seen.end(), x) == seen.end()) {
            seen.push_back(x);
        }
    }
    return std::min<std::int64_t>(static_cast<std::int64_t>(seen.size()) + nan_seen, cap);
}

std::int64_t distinct_upto_i64(const std::int64_t* v, std::int64_t n, std::int64_t cap) {
    std::vector<std::int64_t> seen;
    for (std::int64_t i = 0; i < n && static_cast<std::int64_t>(seen.size()) < cap; ++i)
        if (std::find(seen.begin(), seen.end(), v[i]) == seen.end()) seen.push_back(v[i]);
    return static_cast<std::int64_t>(seen.size());
}

}  // namespace vemo
