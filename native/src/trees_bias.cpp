#include "vemo/trees_bias.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vemo/concept_drift.hpp"
#include "vemo/parallel.hpp"

namespace vemo::trees_bias {
namespace {

double distance(int kind, const double* p, const double* q, std::int64_t n) {
    switch (kind) {
        case 0:
            return wasserstein_1d(p, n, q, n);
        case 1:
            return jensen_shannon_1d(p, q, n);
        default:
            return kl_divergence_1d(p, q, n);
    }
}

// Starting threads pays off only when a node's rows times its columns is large.
int workers_for(std::int64_t rows, std::size_t tasks, int n_threads) {
    const std::int64_t useful = rows * static_cast<std::int64_t>(tasks) / 100000;
    return static_cast<int>(std::clamp<std::int64_t>(useful, 1, thread_count(n_threads)));
}

// Counts per (bucket, target class, feature class) of one table's node rows for one column.
void count_buckets(const trees::Side& side, const trees::ColumnTask& task, const std::int64_t* rows,
                   std::int64_t n, const std::int64_t* target, const std::int64_t* feature, std::int64_t n_feature,
                   std::int64_t cell, std::vector<std::int32_t>& buckets, std::vector<std::int64_t>& counts) {
    buckets.resize(static_cast<std::size_t>(n));
    trees::bucket_rows(side, task, rows, n, buckets.data());
    counts.assign(static_cast<std::size_t>((task.n_candidates + 1) * cell), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t b = buckets[i];
        if (b < 0) continue;  // a missing split value is on neither side
        const std::int64_t r = rows[i];
        ++counts[b * cell + target[r] * n_feature + feature[r]];
    }
}

// Welford's running means and co-moments of the pairs added so far.
struct Moments {
    std::int64_t n = 0, finite = 0;
    double mx = 0.0, my = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;

    void add(double a, double b) {
        ++n;
        if (!std::isfinite(a) || !std::isfinite(b)) return;
        ++finite;
        const double k = static_cast<double>(finite);
        const double dx = a - mx, dy = b - my;
        mx += dx / k;
        my += dy / k;
        sxx += dx * (a - mx);
        syy += dy * (b - my);
        sxy += dx * (b - my);
    }
    double coefficient() const {
        if (n < 2 || finite < n) return std::numeric_limits<double>::quiet_NaN();
        double r = sxy / std::sqrt(sxx) / std::sqrt(syy);  // 0 / 0 for a constant sample: NaN
        if (r > 1.0) r = 1.0;
        if (r < -1.0) r = -1.0;
        return r;
    }
};

}  // namespace

void pearson_threshold_sides(const double* split, std::int64_t n, const double* cuts, std::int64_t n_cuts,
                             const double* x, const double* y, const std::int8_t* group, std::int64_t* counts,
                             double* values) {
    std::vector<std::int64_t> order;
    order.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        if (!std::isnan(split[i])) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return split[a] < split[b]; });
    // Moments of values shifted to the node's means: near the data, the shift is exact, and the sweep's
    // running means then carry no rounding of a large common offset
    double cx = 0.0, cy = 0.0;
    std::int64_t n_finite = 0;
    for (std::int64_t i = 0; i < n; ++i)
        if (std::isfinite(x[i]) && std::isfinite(y[i])) {
            cx += x[i];
            cy += y[i];
            ++n_finite;
        }
    if (n_finite > 0) {
        cx /= static_cast<double>(n_finite);
        cy /= static_cast<double>(n_finite);
    }
    const int n_groups = group ? 2 : 1;
    auto slot = [&](std::int64_t r) { return group ? group[r] - 1 : 0; };  // -1: in no group
    // left sides: the rows up to each cut, swept upwards
    std::vector<Moments> side(2);
    std::size_t at = 0;
    std::int64_t taken = 0;
    for (std::int64_t k = 0; k < n_cuts; ++k) {
        for (; at < order.size() && split[order[at]] <= cuts[k]; ++at, ++taken) {
            const int g = slot(order[at]);
            if (g >= 0) side[g].add(x[order[at]] - cx, y[order[at]] - cy);
        }
        counts[2 * k] = taken;
        for (int g = 0; g < 2; ++g) values[4 * k + g] = g < n_groups ? side[g].coefficient() : 0.0;
    }
    // right sides: the rows above each cut, swept downwards
    side.assign(2, Moments{});
    std::size_t back = order.size();
    taken = 0;
    for (std::int64_t k = n_cuts - 1; k >= 0; --k) {
        for (; back > 0 && split[order[back - 1]] > cuts[k]; --back, ++taken) {
            const int g = slot(order[back - 1]);
            if (g >= 0) side[g].add(x[order[back - 1]] - cx, y[order[back - 1]] - cy);
        }
        counts[2 * k + 1] = taken;
        for (int g = 0; g < 2; ++g) values[4 * k + 2 + g] = g < n_groups ? side[g].coefficient() : 0.0;
    }
}

bool drift_of_counts(const std::int64_t* base, const std::int64_t* comparison, const DriftClasses& c,
                     double* value) {
    const std::int64_t T = c.n_target, F = c.n_feature;
    std::vector<std::int64_t> fb(static_cast<std::size_t>(F), 0), fc(static_cast<std::size_t>(F), 0);
    std::vector<std::int64_t> kept;
    std::int64_t nb = 0, nc = 0;
    for (std::int64_t t = 0; t < T; ++t) {
        bool seen = c.all_targets;
        for (std::int64_t f = 0; f < F; ++f) {
            const std::int64_t b = base[t * F + f], q = comparison[t * F + f];
            fb[f] += b;
            fc[f] += q;
            seen = seen || b > 0 || q > 0;
        }
        if (seen) kept.push_back(t);
    }
    for (std::int64_t f = 0; f < F; ++f) {
        nb += fb[f];
        nc += fc[f];
    }
    if (nb == 0 || nc == 0) return false;
    const double n_base = static_cast<double>(nb), n_comparison = static_cast<double>(nc);
    const std::int64_t m = static_cast<std::int64_t>(kept.size());
    std::vector<double> p(static_cast<std::size_t>(m)), q(static_cast<std::size_t>(m));
    double running = 0.0;
    bool first = true;  // the first listed feature class sets the maximum outright
    for (std::int64_t f = 0; f < F; ++f) {
        if (!c.all_features && fb[f] == 0 && fc[f] == 0) continue;  // not listed
        const bool is_first = first;
        first = false;
        if (fb[f] == 0 || fc[f] == 0) continue;  // a NaN column on one side
        const double share_b = static_cast<double>(fb[f]) / n_base, share_c = static_cast<double>(fc[f]) / n_comparison;
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t t = kept[i];
            p[i] = static_cast<double>(base[t * F + f]) / n_base / share_b;
            q[i] = static_cast<double>(comparison[t * F + f]) / n_comparison / share_c;
        }
        const double d = distance(c.kind, p.data(), q.data(), m);
        if (is_first || !(running > d)) running = d;
    }
    *value = running;
    return true;
}

void concept_drift_split_scores(const std::vector<trees::ColumnTask>& tasks, const DriftClasses& classes,
                                const std::int64_t* x_rows, std::int64_t n_x, const std::int64_t* y_rows,
                                std::int64_t n_y, int n_threads, std::int64_t* num_lhs, std::int64_t* num_rhs,
                                double* left, double* right, std::uint8_t* left_none, std::uint8_t* right_none) {
    const std::int64_t cell = classes.n_target * classes.n_feature;
    parallel_each(static_cast<std::int64_t>(tasks.size()), workers_for(n_x + n_y, tasks.size(), n_threads), 1,
                  [&](int, std::int64_t t) {
        const trees::ColumnTask& task = tasks[t];
        std::vector<std::int32_t> buckets;
        std::vector<std::int64_t> base, comparison;
        count_buckets(task.x, task, x_rows, n_x, classes.x_target, classes.x_feature, classes.n_feature, cell,
                      buckets, base);
        count_buckets(task.y, task, y_rows, n_y, classes.y_target, classes.y_feature, classes.n_feature, cell,
                      buckets, comparison);
        const std::int64_t n_buckets = task.n_candidates + 1;
        std::vector<std::int64_t> total_b(cell, 0), total_c(cell, 0), in_b(cell, 0), in_c(cell, 0), out_b(cell),
            out_c(cell);
        for (std::int64_t b = 0; b < n_buckets; ++b)
            for (std::int64_t j = 0; j < cell; ++j) {
                total_b[j] += base[b * cell + j];
                total_c[j] += comparison[b * cell + j];
            }
        const bool prefix = task.x.codes == nullptr;  // thresholds take every bucket up to their own
        for (std::int64_t k = 0; k < task.n_candidates; ++k) {
            std::int64_t n_in = 0, n_total = 0;
            for (std::int64_t j = 0; j < cell; ++j) {
                in_b[j] = (prefix ? in_b[j] : 0) + base[k * cell + j];
                in_c[j] = (prefix ? in_c[j] : 0) + comparison[k * cell + j];
                out_b[j] = total_b[j] - in_b[j];
                out_c[j] = total_c[j] - in_c[j];
                n_in += in_b[j];
                n_total += total_b[j];
            }
            const std::int64_t at = task.offset + k;
            num_lhs[at] = n_in;
            num_rhs[at] = n_total - n_in;
            double value = 0.0;
            left_none[at] = !drift_of_counts(in_b.data(), in_c.data(), classes, &value);
            left[at] = left_none[at] ? 0.0 : value;
            value = 0.0;
            right_none[at] = !drift_of_counts(out_b.data(), out_c.data(), classes, &value);
            right[at] = right_none[at] ? 0.0 : value;
        }
    });
}

}  // namespace vemo::trees_bias
