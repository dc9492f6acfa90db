// Drift-scan kernels. The distances repeat SciPy's arithmetic step by step (same operations in the
// same order, NumPy's pairwise sums), so that they agree with it to the last bit or nearly so.
#include "vemo/concept_drift.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "vemo/measures.hpp"

namespace vemo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NumPy's order of floats: NaN after every number.
inline bool np_less(double a, double b) { return a < b || (b != b && a == a); }

// np.sum of a buffer: the additive identity plus the pairwise sum.
double np_sum(const double* a, std::int64_t n) { return 0.0 + pairwise_sum(a, n); }

// scipy.special.rel_entr
inline double rel_entr(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return kNaN;
    if (x > 0 && y > 0) return x * std::log(x / y);
    if (x == 0 && y >= 0) return 0.0;
    return kInf;
}

// Running extremes of cdf_a - cdf_b and the statistic made of them, as ks_2samp does it.
struct KsExtremes {
    double lo = kInf, hi = -kInf;
    void see(std::int64_t i, double n_a, std::int64_t j, double n_b) {
        const double d = static_cast<double>(i) / n_a - static_cast<double>(j) / n_b;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    double statistic() const {
        // np.clip(-min, 0, 1)
        double min_s = -lo;
        min_s = min_s > 0.0 ? min_s : 0.0;
        min_s = min_s < 1.0 ? min_s : 1.0;
        return min_s > hi ? min_s : hi;
    }
};

// How many ascending cut points are at or below v (none for NaN).
inline std::int64_t cuts_at_or_below(const double* cuts, std::int64_t n_cuts, double v) {
    if (n_cuts > 16) return v != v ? 0 : std::upper_bound(cuts, cuts + n_cuts, v) - cuts;
    std::int64_t count = 0;
    for (std::int64_t k = 0; k < n_cuts; ++k) count += cuts[k] <= v;
    return count;
}

// Counts of (target class, feature class) over the rows where both are known, turned into the
// conditional table as (c(t, f) / n) / (c(f) / n).
template <class FeatureClass>
void table_of_classes(const std::int64_t* target_codes, std::int64_t n_rows, std::int64_t n_target,
                      std::int64_t n_feature, double* table, FeatureClass&& feature_class) {
    std::vector<std::int64_t> counts(static_cast<std::size_t>(n_target * n_feature), 0);
    std::int64_t paired = 0;
    for (std::int64_t i = 0; i < n_rows; ++i) {
        const std::int64_t t = target_codes[i];
        if (t < 0) continue;
        const std::int64_t f = feature_class(i);
        if (f < 0) continue;
        ++counts[t * n_feature + f];
        ++paired;
    }
    const double n = static_cast<double>(paired);
    for (std::int64_t f = 0; f < n_feature; ++f) {
        std::int64_t in_class = 0;
        for (std::int64_t t = 0; t < n_target; ++t) in_class += counts[t * n_feature + f];
        const double share = static_cast<double>(in_class) / n;
        for (std::int64_t t = 0; t < n_target; ++t) {
            const double joint = static_cast<double>(counts[t * n_feature + f]) / n;
            table[t * n_feature + f] = share > 0.0 ? joint / share : 0.0;
        }
    }
}

}  // namespace

void digitize_codes(const double* values, std::int64_t n, const double* cuts, std::int64_t n_cuts,
                    std::int64_t* codes) {
    // cut points at or below v, counted over a block of values at a time (NaN is below none)
    // (counted in doubles, in which form the compiler vectorises the comparisons)
    constexpr std::int64_t kBlock = 512;
    double below[kBlock];
    std::int64_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        const double* v = values + i;
        for (std::int64_t j = 0; j < kBlock; ++j) below[j] = 0.0;
        for (std::int64_t k = 0; k < n_cuts; ++k) {
            const double cut = cuts[k];
            for (std::int64_t j = 0; j < kBlock; ++j) below[j] += cut <= v[j] ? 1.0 : 0.0;
        }
        for (std::int64_t j = 0; j < kBlock; ++j) codes[i + j] = static_cast<std::int64_t>(below[j]) - 1;
    }
    for (; i < n; ++i) codes[i] = cuts_at_or_below(cuts, n_cuts, values[i]) - 1;
}

void bin_counts(const double* values, std::int64_t n, const double* edges, std::int64_t n_edges,
                std::int64_t* counts) {
    histogram_counts(values, n, edges, n_edges, counts);
}

void conditional_table(const std::int64_t* target_codes, const std::int64_t* feature_codes, std::int64_t n_rows,
                       std::int64_t n_target, std::int64_t n_feature, double* table) {
    table_of_classes(target_codes, n_rows, n_target, n_feature, table,
                     [&](std::int64_t i) { return feature_codes[i]; });
}

void conditional_table_binned(const std::int64_t* target_codes, const double* values, std::int64_t n_rows,
                              std::int64_t n_target, const double* cuts, std::int64_t n_cuts, double* table) {
    table_of_classes(target_codes, n_rows, n_target, n_cuts, table, [&](std::int64_t i) {
        return cuts_at_or_below(cuts, n_cuts, values[i]) - 1;
    });
}

double wasserstein_1d(const double* u, std::int64_t n_u, const double* v, std::int64_t n_v) {
    std::vector<double> su(u, u + n_u), sv(v, v + n_v);
    std::sort(su.begin(), su.end(), np_less);
    std::sort(sv.begin(), sv.end(), np_less);
    std::vector<double> all(static_cast<std::size_t>(n_u + n_v));
    std::merge(su.begin(), su.end(), sv.begin(), sv.end(), all.begin(), np_less);
    const std::int64_t n_terms = n_u + n_v - 1;
    std::vector<double> terms(static_cast<std::size_t>(n_terms));
    for (std::int64_t i = 0; i < n_terms; ++i) {
        const double x = all[i];
        // searchsorted(..., 'right'): how many sorted values do not come after x
        const double iu = static_cast<double>(std::upper_bound(su.begin(), su.end(), x, np_less) - su.begin());
        const double iv = static_cast<double>(std::upper_bound(sv.begin(), sv.end(), x, np_less) - sv.begin());
        const double cdf_u = iu / static_cast<double>(n_u);
        const double cdf_v = iv / static_cast<double>(n_v);
        terms[i] = std::fabs(cdf_u - cdf_v) * (all[i + 1] - x);
    }
    return np_sum(terms.data(), n_terms);
}

double jensen_shannon_1d(const double* p, const double* q, std::int64_t n) {
    const double sp = np_sum(p, n), sq = np_sum(q, n);
    std::vector<double> left(static_cast<std::size_t>(n)), right(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const double pi = p[i] / sp, qi = q[i] / sq;
        const double m = (pi + qi) / 2.0;
        left[i] = rel_entr(pi, m);
        right[i] = rel_entr(qi, m);
    }
    const double js = np_sum(left.data(), n) + np_sum(right.data(), n);
    return std::sqrt(js / 2.0);
}

double kl_divergence_1d(const double* p, const double* q, std::int64_t n) {
    const double sp = np_sum(p, n), sq = np_sum(q, n);
    std::vector<double> terms(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) terms[i] = rel_entr(1.0 * p[i] / sp, 1.0 * q[i] / sq);
    return np_sum(terms.data(), n);
}

void class_distances(const double* p, const double* q, std::int64_t n_rows, std::int64_t n_cols, double* emd,
                     double* js, double* kl) {
    std::vector<double> pc(static_cast<std::size_t>(n_rows)), qc(static_cast<std::size_t>(n_rows));
    for (std::int64_t c = 0; c < n_cols; ++c) {
        for (std::int64_t r = 0; r < n_rows; ++r) {
            pc[r] = p[r * n_cols + c];
            qc[r] = q[r * n_cols + c];
        }
        if (emd) emd[c] = wasserstein_1d(pc.data(), n_rows, qc.data(), n_rows);
        if (js) js[c] = jensen_shannon_1d(pc.data(), qc.data(), n_rows);
        if (kl) kl[c] = kl_divergence_1d(pc.data(), qc.data(), n_rows);
    }
}

double ks_statistic(const double* a, std::int64_t n_a, const double* b, std::int64_t n_b) {
    // The CDF difference is needed at every pooled value, but its extremes sit in few places. The
    // values are put into equal-width buckets over their range; the difference at the last value of
    // each bucket is exact, and a bucket is sorted and walked only where its counts allow a more
    // extreme difference inside it than found so far.
    double lo = kInf, hi = -kInf;
    for (const auto& [x, n] : {std::pair{a, n_a}, std::pair{b, n_b}}) {
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = x[i];
            if (v != v) return kNaN;
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    constexpr std::int64_t kBuckets = 1 << 16;
    const double scale = hi > lo ? static_cast<double>(kBuckets) / (hi - lo) : 0.0;
    // monotonic in v, so buckets follow the order of the values
    auto bucket = [&](double v) -> std::int64_t {
        if (!(v > -kInf)) return 0;
        if (!(v < kInf)) return kBuckets - 1;
        const double pos = (v - lo) * scale;
        return pos >= static_cast<double>(kBuckets - 1) ? kBuckets - 1 : static_cast<std::int64_t>(pos);
    };
    std::vector<std::int64_t> count_a(kBuckets, 0), count_b(kBuckets, 0);
    for (std::int64_t i = 0; i < n_a; ++i) ++count_a[bucket(a[i])];
    for (std::int64_t i = 0; i < n_b; ++i) ++count_b[bucket(b[i])];

    const double na = static_cast<double>(n_a), nb = static_cast<double>(n_b);
    KsExtremes ext;
    std::int64_t i = 0, j = 0;
    for (std::int64_t k = 0; k < kBuckets; ++k) {
        if (count_a[k] == 0 && count_b[k] == 0) continue;
        i += count_a[k];
        j += count_b[k];
        ext.see(i, na, j, nb);
    }
    // buckets that may hold a larger or smaller difference before their last value
    std::vector<std::int64_t> start_a(kBuckets, -1), start_b(kBuckets, 0);
    std::vector<std::int64_t> candidates;
    i = j = 0;
    for (std::int64_t k = 0; k < kBuckets; ++k) {
        const std::int64_t ca = count_a[k], cb = count_b[k];
        if (ca + cb > 1) {
            const double upper = static_cast<double>(i + ca) / na - static_cast<double>(j) / nb;
            const double lower = static_cast<double>(i) / na - static_cast<double>(j + cb) / nb;
            if (upper > ext.hi || lower < ext.lo) {
                start_a[k] = i;
                start_b[k] = j;
                candidates.push_back(k);
            }
        }
        i += ca;
        j += cb;
    }
    if (candidates.empty()) return ext.statistic();

    // gather the values of the candidate buckets, bucket by bucket, and walk each in order
    std::vector<std::int64_t> offset(kBuckets, 0);
    std::int64_t total = 0;
    for (std::int64_t k : candidates) {
        offset[k] = total;
        total += count_a[k] + count_b[k];
    }
    std::vector<std::pair<double, int>> pool(static_cast<std::size_t>(total));
    for (const auto& [x, n, side] : {std::tuple{a, n_a, 0}, std::tuple{b, n_b, 1}}) {
        for (std::int64_t r = 0; r < n; ++r) {
            const std::int64_t k = bucket(x[r]);
            if (start_a[k] >= 0) pool[offset[k]++] = {x[r], side};
        }
    }
    std::int64_t begin = 0;
    for (std::int64_t k : candidates) {
        const std::int64_t end = begin + count_a[k] + count_b[k];
        auto first = pool.begin() + begin, last = pool.begin() + end;
        std::sort(first, last, [](const auto& l, const auto& r) { return l.first < r.first; });
        i = start_a[k];
        j = start_b[k];
        for (auto it = first; it != last;) {
            const double x = it->first;  // -0.0 and 0.0 are one value
            for (; it != last && it->first <= x; ++it) (it->second == 0 ? i : j) += 1;
            ext.see(i, na, j, nb);
        }
        begin = end;
    }
    return ext.statistic();
}

double ks_statistic_counts(const std::int64_t* count_a, const std::int64_t* count_b, std::int64_t n_classes) {
    std::int64_t n_a = 0, n_b = 0;
    for (std::int64_t c = 0; c < n_classes; ++c) {
        n_a += count_a[c];
        n_b += count_b[c];
    }
    KsExtremes ext;
    std::int64_t i = 0, j = 0;
    for (std::int64_t c = 0; c < n_classes; ++c) {
        if (count_a[c] == 0 && count_b[c] == 0) continue;
        i += count_a[c];
        j += count_b[c];
        ext.see(i, static_cast<double>(n_a), j, static_cast<double>(n_b));
    }
    return ext.statistic();
}

}  // namespace vemo
