#include "vemo/trees.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "vemo/measures.hpp"
#include "vemo/grouping.hpp"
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
inline bool is_prefix(const ColumnTask& task) { return task.thresholds != nullptr; }

double ratio(std::int64_t a, std::int64_t b) {
    return b == 0 ? kNaN : static_cast<double>(a) / static_cast<double>(b);
}

// A table's node rows in ascending order of their score value.
struct ScoreOrder {
    std::vector<std::int64_t> order;  // node row positions
    std::vector<double> sorted;

    // From the table's rows already in score order: keeps the node's rows, numbered by node position.
    // std::sort of (value, position) pairs puts ties by position, which is the order of the table's rows.
    ScoreOrder(const double* scores, const std::int64_t* rows, std::int64_t n, const std::int64_t* table_order,
               std::int64_t n_table) {
        std::vector<std::int64_t> position(static_cast<std::size_t>(n_table), -1);
        for (std::int64_t i = 0; i < n; ++i) position[rows[i]] = i;
        order.reserve(static_cast<std::size_t>(n));
        sorted.reserve(static_cast<std::size_t>(n));
        for (std::int64_t p = 0; p < n_table; ++p) {
            const std::int64_t row = table_order[p];
            if (position[row] < 0) continue;
            sorted.push_back(scores[row]);
            order.push_back(position[row]);
        }
    }

    ScoreOrder(const double* scores, const std::int64_t* rows, std::int64_t n) {
        // sorting (value, position) pairs keeps the comparisons in cache
        std::vector<std::pair<double, std::int64_t>> pairs(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) pairs[i] = {scores[rows[i]], i};
        std::sort(pairs.begin(), pairs.end());
        order.resize(pairs.size());
        sorted.resize(pairs.size());
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            sorted[p] = pairs[p].first;
            order[p] = pairs[p].second;
        }
    }
};

// Row counts and score ranges of one table's buckets for one column, and the bucket of each row in
// score order.
struct Buckets {
    std::int64_t n_buckets = 0;  // candidates + 1 (rows on no candidate's side)
    std::vector<std::int32_t> of_sorted;
    std::vector<std::int64_t> count, cumulative;
    std::vector<double> low, high, pre_min, pre_max, suf_min, suf_max;
    std::int64_t total = 0;

    Buckets(const Side& side, const ColumnTask& task, const std::int64_t* rows, const ScoreOrder& by_score) {
        n_buckets = task.n_candidates + 1;
        const std::size_t n = by_score.order.size();
        // buckets in row order (the column is read front to back), then put in score order
        std::vector<std::int32_t> of_row(n);
        for (std::size_t i = 0; i < n; ++i) of_row[i] = bucket_of(side, task, rows[i], static_cast<std::int64_t>(i));
        of_sorted.resize(n);
        count.assign(n_buckets, 0);
        low.assign(n_buckets, kInf);
        high.assign(n_buckets, -kInf);
        for (std::size_t p = 0; p < n; ++p) {
            const std::int32_t b = of_row[by_score.order[p]];
            of_sorted[p] = b;
            if (b < 0) continue;
            if (count[b]++ == 0) low[b] = by_score.sorted[p];
            high[b] = by_score.sorted[p];
        }
        cumulative.assign(n_buckets + 1, 0);
        for (std::int64_t b = 0; b < n_buckets; ++b) cumulative[b + 1] = cumulative[b] + count[b];
        total = cumulative[n_buckets];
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

    // Threshold candidates take buckets 0..j, equality candidates bucket j; the right side the rest.
    std::int64_t side_count(std::int64_t j, bool prefix, bool left) const {
        const std::int64_t in = prefix ? cumulative[j + 1] : count[j];
        return left ? in : total - in;
    }
    double lowest(std::int64_t j, bool prefix, bool left) const {
        if (left) return prefix ? pre_min[j] : low[j];
        return prefix || j == 0 ? suf_min[j + 1] : std::min(suf_min[j + 1], pre_min[j - 1]);
    }
    double highest(std::int64_t j, bool prefix, bool left) const {
        if (left) return prefix ? pre_max[j] : high[j];
        return prefix || j == 0 ? suf_max[j + 1] : std::max(suf_max[j + 1], pre_max[j - 1]);
    }
};

// Counts of the rows swept so far, by bucket.
struct Fenwick {
    std::vector<std::int64_t> tree;
    explicit Fenwick(std::size_t n) : tree(n + 1, 0) {}
    void add(std::int64_t index) {
        for (std::size_t i = static_cast<std::size_t>(index) + 1; i < tree.size(); i += i & (~i + 1)) ++tree[i];
    }
    std::int64_t first(std::int64_t n) const {  // sum over indexes 0..n-1
        std::int64_t s = 0;
        for (std::size_t i = static_cast<std::size_t>(n); i > 0; i -= i & (~i + 1)) s += tree[i];
        return s;
    }
};

// How many rows of one side of one candidate lie below an edge (at or below it, when inclusive).
struct EdgeQuery {
    double edge;
    bool inclusive;
    bool left;
    std::int64_t candidate;
    std::int64_t* answer;
};

// Answers every query in one sweep of the rows in score order.
void sweep(std::vector<EdgeQuery>& queries, const Buckets& buckets, const ScoreOrder& by_score, bool prefix) {
    std::sort(queries.begin(), queries.end(), [](const EdgeQuery& a, const EdgeQuery& b) {
        return a.edge < b.edge || (a.edge == b.edge && !a.inclusive && b.inclusive);
    });
    Fenwick seen(static_cast<std::size_t>(buckets.n_buckets));
    auto answer = [&](const EdgeQuery& q) {
        const std::int64_t upto = seen.first(q.candidate + 1);
        const std::int64_t in = prefix ? upto : upto - seen.first(q.candidate);
        *q.answer = q.left ? in : seen.first(buckets.n_buckets) - in;
    };
    std::size_t next = 0;
    for (std::size_t p = 0; p < by_score.sorted.size(); ++p) {
        const double v = by_score.sorted[p];
        while (next < queries.size() && (queries[next].edge < v || (queries[next].edge == v && !queries[next].inclusive)))
            answer(queries[next++]);
        if (buckets.of_sorted[p] >= 0) seen.add(buckets.of_sorted[p]);
    }
    while (next < queries.size()) answer(queries[next++]);
}

// Threads only pay off on large nodes: starting one costs as much as scoring many thousand rows.
int workers_for(std::int64_t rows, std::size_t tasks, int n_threads) {
    const std::int64_t useful = rows * static_cast<std::int64_t>(tasks) / 100000;
    return static_cast<int>(std::clamp<std::int64_t>(useful, 1, thread_count(n_threads)));
}

std::int64_t sturges(std::int64_t n) {
    return std::max<std::int64_t>(10, static_cast<std::int64_t>(std::nearbyint(1 + 3.322 * std::log10(static_cast<double>(n)))));
}

// Edges of one side's histogram, as the default histogram handler makes them: the given breakpoints,
// or equal-width bins over the side's pooled range.
void side_edges(std::int64_t n_pooled, double lowest, double highest, const PsiOptions& options,
                std::vector<double>& edges) {
    if (options.n_edges >= 2) {
        edges.assign(options.edges, options.edges + options.n_edges);
        return;
    }
    const std::int64_t n_bins = options.n_bins > 0 ? options.n_bins : sturges(n_pooled);
    const double scale = (highest - lowest) / 100.0;
    edges.resize(static_cast<std::size_t>(n_bins + 1));
    for (std::int64_t i = 0; i <= n_bins; ++i)
        edges[i] = static_cast<double>(i) / static_cast<double>(n_bins) * 100.0 * scale + lowest;
    if (edges[n_bins] < highest) edges[n_bins] = highest;
}

// psi from the rows below each edge (the last edge inclusive) on either table
double side_psi(const std::int64_t* base_below, std::int64_t n_base, const std::int64_t* comparison_below,
                std::int64_t n_comparison, std::size_t n_bins, std::vector<double>& terms) {
    terms.resize(n_bins);
    for (std::size_t i = 0; i < n_bins; ++i) {
        double e = static_cast<double>(base_below[i + 1] - base_below[i]) / static_cast<double>(n_base);
        double a = static_cast<double>(comparison_below[i + 1] - comparison_below[i]) /
                   static_cast<double>(n_comparison);
        if (a == 0) a = 0.0001;
        if (e == 0) e = 0.0001;
        terms[i] = (e - a) * std::log(e / a);
    }
    return pairwise_sum(terms.data(), static_cast<std::int64_t>(n_bins));
}


// One category's rows on one side: base and comparison counts and where it first appears (base
// node rows numbered first, then comparison node rows), which orders the categories as psi does.
struct CategoryTally {
    std::int64_t code, n_base, n_comparison, first;
};

// Per-category tallies of a set of buckets, kept dense by code with the list of codes present.
struct CategorySide {
    std::vector<std::int64_t> n_base, n_comparison, first, present;
    std::vector<std::pair<std::int64_t, std::int64_t>> order;  // (first, code), scratch
    std::vector<std::int64_t> ce, cn;
    std::vector<double> terms;

    explicit CategorySide(std::int64_t n_codes)
        : n_base(n_codes, 0), n_comparison(n_codes, 0), first(n_codes, std::numeric_limits<std::int64_t>::max()) {}

    void add(const CategoryTally& t) {
        if (n_base[t.code] == 0 && n_comparison[t.code] == 0) present.push_back(t.code);
        n_base[t.code] += t.n_base;
        n_comparison[t.code] += t.n_comparison;
        first[t.code] = std::min(first[t.code], t.first);
    }

    void clear() {
        for (std::int64_t code : present) {
            n_base[code] = n_comparison[code] = 0;
            first[code] = std::numeric_limits<std::int64_t>::max();
        }
        present.clear();
    }

    // psi of the side's categories in order of first appearance; false when a table has no rows
    bool score(std::int64_t& base_rows, double& value) {
        order.clear();
        std::int64_t ne = 0, nn = 0;
        for (std::int64_t code : present) {
            order.emplace_back(first[code], code);
            ne += n_base[code];
            nn += n_comparison[code];
        }
        base_rows = ne;
        if (ne == 0 || nn == 0) return false;
        std::sort(order.begin(), order.end());
        ce.resize(order.size());
        cn.resize(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            ce[k] = n_base[order[k].second];
            cn[k] = n_comparison[order[k].second];
        }
        value = psi_of_counts(ce.data(), ne, cn.data(), nn, static_cast<std::int64_t>(order.size()), terms);
        return true;
    }
};

}  // namespace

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
        const bool prefix = is_prefix(task);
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
    // one sort of each table's node rows serves every column
    std::vector<ScoreOrder> orders;
    orders.reserve(2);
    orders.emplace_back(nullptr, nullptr, 0);
    orders.emplace_back(nullptr, nullptr, 0);
    // a node holding a good share of its table reads the table's order; a small one sorts its own rows
    auto ordered = [](const double* scores, const std::int64_t* rows, std::int64_t n, const std::int64_t* table_order,
                      std::int64_t n_table) {
        if (table_order != nullptr && n * 16 >= n_table) return ScoreOrder(scores, rows, n, table_order, n_table);
        return ScoreOrder(scores, rows, n);
    };
    parallel_each(2, workers_for(n_x + n_y, 2, n_threads), 1, [&](int, std::int64_t t) {
        orders[t] = t == 0 ? ordered(base_scores, x_rows, n_x, options.base_order, options.n_base)
                           : ordered(comparison_scores, y_rows, n_y, options.comparison_order, options.n_comparison);
    });
    const ScoreOrder& base_order = orders[0];
    const ScoreOrder& comparison_order = orders[1];
    parallel_each(static_cast<std::int64_t>(tasks.size()), workers_for(n_x + n_y, tasks.size(), n_threads), 1,
                  [&](int, std::int64_t t) {
        const ColumnTask& task = tasks[t];
        const bool prefix = is_prefix(task);
        const Buckets base(task.x, task, x_rows, base_order), comparison(task.y, task, y_rows, comparison_order);
        // every side's edges first (they need only counts and ranges), then one sweep per table
        struct Scored {
            std::int64_t n_base, n_comparison;
            std::size_t first;  // of its edges
            std::size_t n_edges;
        };
        std::vector<Scored> sides(static_cast<std::size_t>(task.n_candidates * 2));
        std::vector<double> all_edges, edges;
        for (std::int64_t c = 0; c < task.n_candidates; ++c)
            for (int s = 0; s < 2; ++s) {
                const bool is_left = s == 0;
                Scored& side = sides[c * 2 + s];
                side.n_base = base.side_count(c, prefix, is_left);
                side.n_comparison = comparison.side_count(c, prefix, is_left);
                side.first = all_edges.size();
                side.n_edges = 0;
                if (side.n_base == 0 || side.n_comparison == 0) continue;
                const double lowest = std::min(base.lowest(c, prefix, is_left), comparison.lowest(c, prefix, is_left));
                const double highest =
                    std::max(base.highest(c, prefix, is_left), comparison.highest(c, prefix, is_left));
                side_edges(side.n_base + side.n_comparison, lowest, highest, options, edges);
                all_edges.insert(all_edges.end(), edges.begin(), edges.end());
                side.n_edges = edges.size();
            }
        std::vector<std::int64_t> base_below(all_edges.size()), comparison_below(all_edges.size());
        for (const bool is_base : {true, false}) {
            std::vector<EdgeQuery> queries;
            queries.reserve(all_edges.size());
            std::int64_t* answers = is_base ? base_below.data() : comparison_below.data();
            for (std::size_t k = 0; k < sides.size(); ++k)
                for (std::size_t i = 0; i < sides[k].n_edges; ++i) {
                    const std::size_t at = sides[k].first + i;
                    queries.push_back({all_edges[at], i + 1 == sides[k].n_edges, k % 2 == 0,
                                       static_cast<std::int64_t>(k / 2), answers + at});
                }
            sweep(queries, is_base ? base : comparison, is_base ? base_order : comparison_order, prefix);
        }
        std::vector<double> terms;
        for (std::int64_t c = 0; c < task.n_candidates; ++c) {
            const std::int64_t at = task.offset + c;
            for (int s = 0; s < 2; ++s) {
                const Scored& side = sides[c * 2 + s];
                const bool scored = side.n_edges > 0;
                const double value = scored ? side_psi(base_below.data() + side.first, side.n_base,
                                                       comparison_below.data() + side.first, side.n_comparison,
                                                       side.n_edges - 1, terms)
                                            : kNaN;
                (s == 0 ? num_lhs : num_rhs)[at] = side.n_base;
                (s == 0 ? left : right)[at] = value;
                (s == 0 ? left_none : right_none)[at] = !scored;
            }
        }
    });
}

void psi_categorical_split_scores(const std::vector<ColumnTask>& tasks, const std::int64_t* base_codes,
                                  const std::int64_t* x_rows, std::int64_t n_x, const std::int64_t* comparison_codes,
                                  const std::int64_t* y_rows, std::int64_t n_y, std::int64_t n_codes, int n_threads,
                                  std::int64_t* num_lhs, std::int64_t* num_rhs, double* left, double* right,
                                  std::uint8_t* left_none, std::uint8_t* right_none) {
    parallel_each(static_cast<std::int64_t>(tasks.size()), workers_for(n_x + n_y, tasks.size(), n_threads), 1,
                  [&](int, std::int64_t t) {
        const ColumnTask& task = tasks[t];
        const std::int64_t n_buckets = task.n_candidates + 1;
        // node rows by bucket, each bucket's rows in position order (base rows before comparison rows)
        std::vector<std::int32_t> bucket(static_cast<std::size_t>(n_x + n_y));
        for (std::int64_t i = 0; i < n_x + n_y; ++i)
            bucket[i] = i < n_x ? bucket_of(task.x, task, x_rows[i], i) : bucket_of(task.y, task, y_rows[i - n_x], i - n_x);
        std::vector<std::int64_t> start, by_bucket;
        rows_by_group(bucket.data(), n_x + n_y, n_buckets, start, by_bucket);
        // each bucket's categories, in order of first appearance
        std::vector<CategoryTally> tallies;
        std::vector<std::int64_t> tally_start(static_cast<std::size_t>(n_buckets + 1), 0);
        std::vector<std::int64_t> slot(static_cast<std::size_t>(n_codes), -1);
        for (std::int64_t b = 0; b < n_buckets; ++b) {
            tally_start[b] = static_cast<std::int64_t>(tallies.size());
            for (std::int64_t k = start[b]; k < start[b + 1]; ++k) {
                const std::int64_t i = by_bucket[k];
                const bool is_base = i < n_x;
                const std::int64_t code = is_base ? base_codes[x_rows[i]] : comparison_codes[y_rows[i - n_x]];
                if (slot[code] < tally_start[b]) {
                    slot[code] = static_cast<std::int64_t>(tallies.size());
                    tallies.push_back({code, 0, 0, i});
                }
                ++(is_base ? tallies[slot[code]].n_base : tallies[slot[code]].n_comparison);
            }
        }
        tally_start[n_buckets] = static_cast<std::int64_t>(tallies.size());
        auto put = [&](std::int64_t c, bool is_left, CategorySide& side) {
            const std::int64_t at = task.offset + c;
            std::int64_t base_rows = 0;
            double value = kNaN;
            const bool scored = side.score(base_rows, value);
            (is_left ? num_lhs : num_rhs)[at] = base_rows;
            (is_left ? left : right)[at] = value;
            (is_left ? left_none : right_none)[at] = !scored;
        };
        auto add_bucket = [&](CategorySide& side, std::int64_t b) {
            for (std::int64_t k = tally_start[b]; k < tally_start[b + 1]; ++k) side.add(tallies[k]);
        };
        if (is_prefix(task)) {
            // a threshold takes buckets 0..c; the rest lie above it
            CategorySide below(n_codes), above(n_codes);
            for (std::int64_t c = 0; c < task.n_candidates; ++c) {
                add_bucket(below, c);
                put(c, true, below);
            }
            add_bucket(above, task.n_candidates);
            for (std::int64_t c = task.n_candidates - 1; c >= 0; --c) {
                put(c, false, above);
                add_bucket(above, c);
            }
            return;
        }
        // an equality candidate takes its own bucket; the other side is every other bucket
        CategorySide own(n_codes), rest(n_codes);
        for (std::int64_t c = 0; c < task.n_candidates; ++c) {
            own.clear();
            rest.clear();
            add_bucket(own, c);
            put(c, true, own);
            for (std::int64_t b = 0; b < n_buckets; ++b)
                if (b != c) add_bucket(rest, b);
            put(c, false, rest);
        }
    });
}

}  // namespace vemo::trees
