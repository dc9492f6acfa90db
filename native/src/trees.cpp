#include "vemo/trees.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vemo/parallel.hpp"

namespace vemo::trees {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::int32_t bucket_of(const Side& side, const ColumnTask& task, std::int64_t row, std::int64_t i) {
    if (side.codes) return static_cast<std::int32_t>(side.codes[i]);
    const double v = side.values[row];
    if (std::isnan(v)) return -1;
    // first threshold at or above v: v <= t holds from that candidate on
    return static_cast<std::int32_t>(std::lower_bound(task.thresholds, task.thresholds + task.n_candidates, v) -
                                     task.thresholds);
}

// Equality candidates take one bucket each; threshold candidates every bucket up to their own.
inline bool is_prefix(const ColumnTask& task, const Side& side) { return side.codes == nullptr; }

double ratio(std::int64_t a, std::int64_t b) {
    return b == 0 ? kNaN : static_cast<double>(a) / static_cast<double>(b);
}

double pairwise(const double* a, std::int64_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::int64_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// Score values of one table's node rows, grouped by bucket and sorted within each bucket.
struct SortedSide {
    std::int64_t n_buckets = 0;         // candidates + 1 (rows on no candidate's side)
    std::vector<std::int64_t> offsets;  // n_buckets + 1
    std::vector<double> grouped;
    std::vector<double> all;             // every non-missing row, sorted
    std::vector<double> pre_min, pre_max, suf_min, suf_max;

    void build(const Side& side, const ColumnTask& task, const double* scores, const std::int64_t* rows,
               std::int64_t n) {
        n_buckets = task.n_candidates + 1;
        std::vector<std::int32_t> buckets(static_cast<std::size_t>(n));
        offsets.assign(static_cast<std::size_t>(n_buckets + 1), 0);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int32_t b = bucket_of(side, task, rows[i], i);
            buckets[i] = b;
            if (b >= 0) ++offsets[b + 1];
        }
        for (std::int64_t b = 0; b < n_buckets; ++b) offsets[b + 1] += offsets[b];
        grouped.resize(static_cast<std::size_t>(offsets[n_buckets]));
        std::vector<std::int64_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::int64_t i = 0; i < n; ++i)
            if (buckets[i] >= 0) grouped[fill[buckets[i]]++] = scores[rows[i]];
        for (std::int64_t b = 0; b < n_buckets; ++b)
            std::sort(grouped.begin() + offsets[b], grouped.begin() + offsets[b + 1]);
        all = grouped;
        std::sort(all.begin(), all.end());
        pre_min.assign(n_buckets, kInf);
        pre_max.assign(n_buckets, -kInf);
        suf_min.assign(n_buckets + 1, kInf);
        suf_max.assign(n_buckets + 1, -kInf);
        for (std::int64_t b = 0; b < n_buckets; ++b) {
            const bool empty = offsets[b] == offsets[b + 1];
            const double lo = empty ? kInf : grouped[offsets[b]];
            const double hi = empty ? -kInf : grouped[offsets[b + 1] - 1];
            pre_min[b] = b ? std::min(pre_min[b - 1], lo) : lo;
            pre_max[b] = b ? std::max(pre_max[b - 1], hi) : hi;
        }
        for (std::int64_t b = n_buckets - 1; b >= 0; --b) {
            const bool empty = offsets[b] == offsets[b + 1];
            suf_min[b] = std::min(suf_min[b + 1], empty ? kInf : grouped[offsets[b]]);
            suf_max[b] = std::max(suf_max[b + 1], empty ? -kInf : grouped[offsets[b + 1] - 1]);
        }
    }

    std::int64_t size(std::int64_t b) const { return offsets[b + 1] - offsets[b]; }

    // rows below (or at, when inclusive) e in bucket b
    std::int64_t below(std::int64_t b, double e, bool inclusive) const {
        auto first = grouped.begin() + offsets[b], last = grouped.begin() + offsets[b + 1];
        return (inclusive ? std::upper_bound(first, last, e) : std::lower_bound(first, last, e)) - first;
    }
    std::int64_t below_all(double e, bool inclusive) const {
        return (inclusive ? std::upper_bound(all.begin(), all.end(), e) : std::lower_bound(all.begin(), all.end(), e)) -
               all.begin();
    }
};

// The rows of one side of candidate j in one table.
struct SideView {
    const SortedSide* s;
    std::int64_t j;
    bool prefix, left;

    std::int64_t count() const {
        std::int64_t in = 0;
        if (prefix)
            in = s->offsets[j + 1];
        else
            in = s->size(j);
        return left ? in : static_cast<std::int64_t>(s->all.size()) - in;
    }
    std::int64_t below(double e, bool inclusive) const {
        std::int64_t in = 0;
        if (prefix)
            for (std::int64_t b = 0; b <= j; ++b) in += s->below(b, e, inclusive);
        else
            in = s->below(j, e, inclusive);
        return left ? in : s->below_all(e, inclusive) - in;
    }
    double lowest() const {
        if (left) return prefix ? s->pre_min[j] : (s->size(j) ? s->grouped[s->offsets[j]] : kInf);
        const double after = s->suf_min[j + 1];
        return prefix || j == 0 ? after : std::min(after, s->pre_min[j - 1]);
    }
    double highest() const {
        if (left) return prefix ? s->pre_max[j] : (s->size(j) ? s->grouped[s->offsets[j + 1] - 1] : -kInf);
        const double after = s->suf_max[j + 1];
        return prefix || j == 0 ? after : std::max(after, s->pre_max[j - 1]);
    }
};

// Threads only pay off on large nodes: starting one costs as much as scoring many thousand rows.
int workers_for(std::int64_t rows, std::size_t tasks, int n_threads) {
    const std::int64_t useful = rows * static_cast<std::int64_t>(tasks) / 100000;
    return static_cast<int>(std::clamp<std::int64_t>(useful, 1, thread_count(n_threads)));
}

std::int64_t sturges(std::int64_t n) {
    return std::max<std::int64_t>(10, static_cast<std::int64_t>(std::nearbyint(1 + 3.322 * std::log10(static_cast<double>(n)))));
}

// psi of one side; false when it has no score (no rows in one of the tables)
bool side_psi(const SideView& base, const SideView& comparison, const PsiOptions& options,
              std::vector<double>& edges, std::vector<double>& terms, double& value) {
    const std::int64_t n_base = base.count(), n_comparison = comparison.count();
    if (n_base == 0 || n_comparison == 0) return false;
    if (options.n_edges >= 2) {
        edges.assign(options.edges, options.edges + options.n_edges);
    } else {
        const std::int64_t n_bins = options.n_bins > 0 ? options.n_bins : sturges(n_base + n_comparison);
        const double lowest = std::min(base.lowest(), comparison.lowest());
        const double highest = std::max(base.highest(), comparison.highest());
        const double scale = (highest - lowest) / 100.0;
        edges.resize(static_cast<std::size_t>(n_bins + 1));
        for (std::int64_t i = 0; i <= n_bins; ++i)
            edges[i] = static_cast<double>(i) / static_cast<double>(n_bins) * 100.0 * scale + lowest;
        if (edges[n_bins] < highest) edges[n_bins] = highest;
    }
    const std::size_t n_bins = edges.size() - 1;
    terms.resize(n_bins);
    std::int64_t base_before = base.below(edges[0], false), comparison_before = comparison.below(edges[0], false);
    for (std::size_t i = 0; i < n_bins; ++i) {
        const bool last = i + 1 == n_bins;
        const std::int64_t base_upto = base.below(edges[i + 1], last);
        const std::int64_t comparison_upto = comparison.below(edges[i + 1], last);
        double e = static_cast<double>(base_upto - base_before) / static_cast<double>(n_base);
        double a = static_cast<double>(comparison_upto - comparison_before) / static_cast<double>(n_comparison);
        if (a == 0) a = 0.0001;
        if (e == 0) e = 0.0001;
        terms[i] = (e - a) * std::log(e / a);
        base_before = base_upto;
        comparison_before = comparison_upto;
    }
    value = pairwise(terms.data(), static_cast<std::int64_t>(n_bins));
    return true;
}

}  // namespace

double numpy_sum(const double* a, std::int64_t n) { return pairwise(a, n); }

void bucket_rows(const Side& side, const ColumnTask& task, const std::int64_t* rows, std::int64_t n,
                 std::int32_t* buckets) {
    for (std::int64_t i = 0; i < n; ++i) buckets[i] = bucket_of(side, task, rows[i], i);
}

void metric_split_scores(const std::vector<ColumnTask>& tasks, const std::int64_t* rows, std::int64_t n_rows,
                         const std::uint8_t* counters, int k, int mode, int n_threads, std::int64_t* num_lhs,
                         std::int64_t* num_rhs, double* left, double* right) {
    const int width = k + 1;
    auto score = [mode](const std::int64_t* c) {
        const double s = ratio(c[1], c[2]);
        return mode == 1 ? s - ratio(c[3], c[4]) : s;
    };
    parallel_each(static_cast<std::int64_t>(tasks.size()), workers_for(n_rows, tasks.size(), n_threads), 1,
                  [&](int, std::int64_t t) {
        const ColumnTask& task = tasks[t];
        const std::int64_t n_buckets = task.n_candidates + 1;
        std::vector<std::int64_t> sums(static_cast<std::size_t>(n_buckets * width), 0);
        for (std::int64_t i = 0; i < n_rows; ++i) {
            const std::int32_t b = bucket_of(task.x, task, rows[i], i);
            if (b < 0) continue;
            std::int64_t* s = &sums[b * width];
            const std::uint8_t* c = counters + rows[i] * k;
            s[0] += 1;
            for (int j = 0; j < k; ++j) s[j + 1] += c[j];
        }
        std::vector<std::int64_t> total(width, 0), in(width, 0), out(width, 0);
        for (std::int64_t b = 0; b < n_buckets; ++b)
            for (int j = 0; j < width; ++j) total[j] += sums[b * width + j];
        const bool prefix = is_prefix(task, task.x);
        for (std::int64_t c = 0; c < task.n_candidates; ++c) {
            for (int j = 0; j < width; ++j) {
                in[j] = prefix ? in[j] + sums[c * width + j] : sums[c * width + j];
                out[j] = total[j] - in[j];
            }
            const std::int64_t at = task.offset + c;
            num_lhs[at] = in[0];
            num_rhs[at] = out[0];
            left[at] = score(in.data());
            right[at] = score(out.data());
        }
    });
}

void psi_split_scores(const std::vector<ColumnTask>& tasks, const double* base_scores,
                      const std::int64_t* x_rows, std::int64_t n_x, const double* comparison_scores,
                      const std::int64_t* y_rows, std::int64_t n_y, const PsiOptions& options, int n_threads,
                      std::int64_t* num_lhs, std::int64_t* num_rhs, double* left, double* right,
                      std::uint8_t* left_none, std::uint8_t* right_none) {
    parallel_each(static_cast<std::int64_t>(tasks.size()), workers_for(n_x + n_y, tasks.size(), n_threads), 1,
                  [&](int, std::int64_t t) {
        const ColumnTask& task = tasks[t];
        SortedSide base, comparison;
        base.build(task.x, task, base_scores, x_rows, n_x);
        comparison.build(task.y, task, comparison_scores, y_rows, n_y);
        const bool prefix = is_prefix(task, task.x);
        std::vector<double> edges, terms;
        for (std::int64_t c = 0; c < task.n_candidates; ++c) {
            const std::int64_t at = task.offset + c;
            double value = kNaN;
            for (const bool is_left : {true, false}) {
                const SideView b{&base, c, prefix, is_left}, y{&comparison, c, prefix, is_left};
                const bool scored = side_psi(b, y, options, edges, terms, value);
                if (is_left) {
                    num_lhs[at] = b.count();
                    left[at] = scored ? value : kNaN;
                    left_none[at] = !scored;
                } else {
                    num_rhs[at] = b.count();
                    right[at] = scored ? value : kNaN;
                    right_none[at] = !scored;
                }
            }
        }
    });
}

}  // namespace vemo::trees
