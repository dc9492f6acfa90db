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

// Score values of one table's node rows, grouped by bucket, with every non-missing value sorted.
struct SortedSide {
    std::int64_t n_buckets = 0;         // candidates + 1 (rows on no candidate's side)
    std::vector<std::int64_t> offsets;  // n_buckets + 1
    std::vector<double> grouped;        // sorted within each bucket for equality candidates
    std::vector<std::int64_t> ranks;    // threshold candidates: position in `all` of each grouped value
    std::vector<double> all;
    std::vector<double> low, high, pre_min, pre_max, suf_min, suf_max;

    void build(const Side& side, const ColumnTask& task, const double* scores, const std::int64_t* rows,
               std::int64_t n, bool prefix) {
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
        all = grouped;
        std::sort(all.begin(), all.end());
        low.assign(n_buckets, kInf);
        high.assign(n_buckets, -kInf);
        for (std::int64_t b = 0; b < n_buckets; ++b)
            for (std::int64_t i = offsets[b]; i < offsets[b + 1]; ++i) {
                low[b] = std::min(low[b], grouped[i]);
                high[b] = std::max(high[b], grouped[i]);
            }
        if (prefix) {
            ranks.resize(grouped.size());
            for (std::size_t i = 0; i < grouped.size(); ++i)
                ranks[i] = std::lower_bound(all.begin(), all.end(), grouped[i]) - all.begin();
        } else {
            for (std::int64_t b = 0; b < n_buckets; ++b)
                std::sort(grouped.begin() + offsets[b], grouped.begin() + offsets[b + 1]);
        }
        pre_min = low;
        pre_max = high;
        for (std::int64_t b = 1; b < n_buckets; ++b) {
            pre_min[b] = std::min(pre_min[b - 1], low[b]);
            pre_max[b] = std::max(pre_max[b - 1], high[b]);
        }
        suf_min.assign(n_buckets + 1, kInf);
        suf_max.assign(n_buckets + 1, -kInf);
        for (std::int64_t b = n_buckets - 1; b >= 0; --b) {
            suf_min[b] = std::min(suf_min[b + 1], low[b]);
            suf_max[b] = std::max(suf_max[b + 1], high[b]);
        }
    }

    std::int64_t size(std::int64_t b) const { return offsets[b + 1] - offsets[b]; }
    std::int64_t position(double e, bool inclusive) const {
        return (inclusive ? std::upper_bound(all.begin(), all.end(), e) : std::lower_bound(all.begin(), all.end(), e)) -
               all.begin();
    }
};

// Counts of the values added so far below a rank, over the ranks of one SortedSide.
struct Fenwick {
    std::vector<std::int64_t> tree;
    explicit Fenwick(std::size_t n) : tree(n + 1, 0) {}
    void add(std::int64_t rank) {
        for (std::size_t i = static_cast<std::size_t>(rank) + 1; i < tree.size(); i += i & (~i + 1)) ++tree[i];
    }
    std::int64_t below(std::int64_t rank) const {
        std::int64_t s = 0;
        for (std::size_t i = static_cast<std::size_t>(rank); i > 0; i -= i & (~i + 1)) s += tree[i];
        return s;
    }
};

// The rows of one side of candidate j in one table. Threshold candidates read the Fenwick counts of
// buckets 0..j (filled in candidate order); equality candidates read bucket j.
struct SideView {
    const SortedSide* s;
    const Fenwick* added;  // null for equality candidates
    std::int64_t j;
    bool left;

    std::int64_t count() const {
        const std::int64_t in = added ? s->offsets[j + 1] : s->size(j);
        return left ? in : static_cast<std::int64_t>(s->all.size()) - in;
    }
    std::int64_t below(double e, bool inclusive) const {
        const std::int64_t position = s->position(e, inclusive);
        std::int64_t in;
        if (added) {
            in = added->below(position);
        } else {
            auto first = s->grouped.begin() + s->offsets[j], last = s->grouped.begin() + s->offsets[j + 1];
            in = (inclusive ? std::upper_bound(first, last, e) : std::lower_bound(first, last, e)) - first;
        }
        return left ? in : position - in;
    }
    double lowest() const {
        if (left) return added ? s->pre_min[j] : s->low[j];
        const double after = s->suf_min[j + 1];
        return added || j == 0 ? after : std::min(after, s->pre_min[j - 1]);
    }
    double highest() const {
        if (left) return added ? s->pre_max[j] : s->high[j];
        const double after = s->suf_max[j + 1];
        return added || j == 0 ? after : std::max(after, s->pre_max[j - 1]);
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
        const bool prefix = is_prefix(task, task.x);
        SortedSide base, comparison;
        base.build(task.x, task, base_scores, x_rows, n_x, prefix);
        comparison.build(task.y, task, comparison_scores, y_rows, n_y, prefix);
        Fenwick base_added(prefix ? base.all.size() : 0), comparison_added(prefix ? comparison.all.size() : 0);
        std::vector<double> edges, terms;
        for (std::int64_t c = 0; c < task.n_candidates; ++c) {
            if (prefix) {
                for (std::int64_t i = base.offsets[c]; i < base.offsets[c + 1]; ++i) base_added.add(base.ranks[i]);
                for (std::int64_t i = comparison.offsets[c]; i < comparison.offsets[c + 1]; ++i)
                    comparison_added.add(comparison.ranks[i]);
            }
            const std::int64_t at = task.offset + c;
            double value = kNaN;
            for (const bool is_left : {true, false}) {
                const SideView b{&base, prefix ? &base_added : nullptr, c, is_left};
                const SideView y{&comparison, prefix ? &comparison_added : nullptr, c, is_left};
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
