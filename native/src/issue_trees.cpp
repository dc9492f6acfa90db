#include "vemo/issue_trees.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <vector>

#include "vemo/measures.hpp"
#include "vemo/parallel.hpp"

namespace vemo::issue_trees {
namespace {

struct Counts {
    std::int64_t priv = 0, priv_pos = 0, unpriv = 0, unpriv_pos = 0;
};

// the rates are divided exactly as the row-by-row computation divides them
double skew_of(const Counts& c) {
    const double unpriv = c.unpriv > 0 ? static_cast<double>(c.unpriv_pos) / static_cast<double>(c.unpriv) : 0.0;
    const double priv = c.priv > 0 ? static_cast<double>(c.priv_pos) / static_cast<double>(c.priv) : 0.0;
    return std::fabs(unpriv - priv);
}

void add(Counts& c, std::int8_t g, bool pos) {
    if (g == 1) {
        ++c.priv;
        c.priv_pos += pos;
    } else if (g == 2) {
        ++c.unpriv;
        c.unpriv_pos += pos;
    }
}

double measure(const Pair& p, const std::vector<std::int64_t>& rows, bool* overflow) {
    const std::int64_t m = static_cast<std::int64_t>(rows.size());
    const std::int64_t indptr[2] = {0, m};
    Segments seg;
    seg.indptr = indptr;
    seg.rows = rows.data();
    seg.n_rows = m;
    double out = 0.0;
    switch (p.kind) {
        case PEARSON: {
            std::int8_t over = 0;
            pearson_batch(p.a_values, p.b_values, seg, 1, &out, &over, 1);
            if (over) *overflow = true;
            break;
        }
        case CRAMERSV:
            cramersv_batch(p.a_codes, p.na_codes, p.b_codes, p.nb_codes, seg, 1, &out, 1);
            break;
        default:
            rankbiserial_batch(p.a_codes, p.na_codes, p.b_values, seg, 1, &out, 1);
    }
    return out;
}

}  // namespace

void skew_sides(const double* split, std::int64_t n, const double* cuts, std::int64_t n_cuts,
                const std::int8_t* group, const std::uint8_t* positive, double* out) {
    std::vector<std::int64_t> order;
    order.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        if (!std::isnan(split[i])) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return split[a] < split[b]; });
    Counts total;
    for (std::int64_t r : order) add(total, group[r], positive[r] != 0);
    // cuts ascend in practice, but any order is served: each cut finds its own prefix
    std::vector<std::int64_t> cut_order(static_cast<std::size_t>(n_cuts));
    std::iota(cut_order.begin(), cut_order.end(), 0);
    std::sort(cut_order.begin(), cut_order.end(), [&](std::int64_t a, std::int64_t b) {
        return std::isnan(cuts[b]) ? !std::isnan(cuts[a]) : (!std::isnan(cuts[a]) && cuts[a] < cuts[b]);
    });
    Counts left;
    std::size_t at = 0;
    for (std::int64_t k : cut_order) {
        const double cut = cuts[k];
        if (std::isnan(cut)) {  // a missing cut puts no row on either side
            out[2 * k] = out[2 * k + 1] = 0.0;
            continue;
        }
        while (at < order.size() && split[order[at]] <= cut) {
            add(left, group[order[at]], positive[order[at]] != 0);
            ++at;
        }
        Counts right{total.priv - left.priv, total.priv_pos - left.priv_pos, total.unpriv - left.unpriv,
                     total.unpriv_pos - left.unpriv_pos};
        out[2 * k] = skew_of(left);
        out[2 * k + 1] = skew_of(right);
    }
}

void measure_sides(const double* split, std::int64_t n, const double* cuts, std::int64_t n_cuts, const Pair& pair,
                   const std::int8_t* group, std::int64_t* counts, double* values, bool* overflow, int n_threads) {
    std::atomic<bool> over{false};
    const int workers = n * n_cuts < 100000 ? 1 : static_cast<int>(std::min<std::int64_t>(thread_count(n_threads), n_cuts));
    std::vector<std::vector<std::int64_t>> scratch(static_cast<std::size_t>(std::max(workers, 1)));
    parallel_for(n_cuts, std::max(workers, 1), 1, [&](int w, std::int64_t begin, std::int64_t end) {
        auto& rows = scratch[static_cast<std::size_t>(w)];
        bool local_over = false;
        for (std::int64_t k = begin; k < end; ++k) {
            const double cut = cuts[k];
            for (int s = 0; s < 2; ++s) {
                std::int64_t count = 0;
                for (int g = 0; g < (group ? 2 : 1); ++g) {
                    rows.clear();
                    for (std::int64_t i = 0; i < n; ++i) {
                        const bool in_side = s == 0 ? split[i] <= cut : split[i] > cut;
                        if (!in_side) continue;
                        if (g == 0) ++count;
                        if (!group || group[i] == g + 1) rows.push_back(i);
                    }
                    values[4 * k + 2 * s + g] = measure(pair, rows, &local_over);
                }
                if (!group) values[4 * k + 2 * s + 1] = 0.0;
                counts[2 * k + s] = count;
            }
        }
        if (local_over) over = true;
    });
    *overflow = over.load();
}

}  // namespace vemo::issue_trees
