#include "vemo/measures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "vemo/parallel.hpp"

namespace vemo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPsiFloor = 0.0001;  // share that stands in for an empty bin

// Runs body(scratch, s) for every segment, spreading segments over worker threads when the
// work is large enough to pay for them. Each worker owns one Scratch.
template <class Scratch, class Body>
void for_segments(std::int64_t n_segments, std::int64_t work, int n_threads, Body&& body) {
    const int workers =
        work < 200000 ? 1 : static_cast<int>(std::min<std::int64_t>(std::max(n_threads, 1), n_segments));
    if (workers < 1) return;
    const std::int64_t chunk = std::max<std::int64_t>(1, n_segments / (std::int64_t{workers} * 8));
    std::vector<Scratch> scratch(static_cast<std::size_t>(workers));
    parallel_for(n_segments, workers, chunk, [&](int w, std::int64_t begin, std::int64_t end) {
        for (std::int64_t s = begin; s < end; ++s) body(scratch[static_cast<std::size_t>(w)], s);
    });
}

std::int64_t total_rows(const Segments& seg, std::int64_t n_segments) {
    return seg.indptr ? seg.indptr[n_segments] : seg.n_rows * n_segments;
}

// Python's round() of 1 + 3.322 * log10(n), never below 10.
std::int64_t sturges_bins(std::int64_t n) {
    double raw = 1.0 + 3.322 * std::log10(static_cast<double>(n));
    return std::max<std::int64_t>(10, static_cast<std::int64_t>(std::nearbyint(raw)));
}

// k-th smallest (0-based) of the union of two ascending arrays.
double kth_of_union(const double* a, std::int64_t na, const double* b, std::int64_t nb, std::int64_t k) {
    // the k + 1 smallest are a[0, i) and b[0, k + 1 - i) for the least i with b[k - i] <= a[i]
    std::int64_t lo = std::max<std::int64_t>(0, k + 1 - nb), hi = std::min<std::int64_t>(k + 1, na);
    while (lo < hi) {
        std::int64_t i = (lo + hi) / 2;  // i elements from a, k + 1 - i from b
        std::int64_t j = k + 1 - i;
        if (j > 0 && i < na && b[j - 1] > a[i])
            lo = i + 1;
        else
            hi = i;
    }
    std::int64_t i = lo, j = k + 1 - lo;
    double best = -std::numeric_limits<double>::infinity();
    if (i > 0) best = a[i - 1];
    if (j > 0) best = std::max(best, b[j - 1]);
    return best;
}

// numpy.percentile(union, q) with the default linear method, for q = grid / 100.
double union_percentile(const double* a, std::int64_t na, const double* b, std::int64_t nb, double grid_value) {
    const std::int64_t n = na + nb;
    const double q = grid_value / 100.0;
    const double virtual_index = static_cast<double>(n - 1) * q;
    double previous_index = std::floor(virtual_index);
    std::int64_t lo, hi;
    if (virtual_index >= static_cast<double>(n - 1)) {
        previous_index = -1.0;
        lo = hi = n - 1;
    } else {
        lo = static_cast<std::int64_t>(previous_index);
        hi = lo + 1;
    }
    const double gamma = virtual_index - previous_index;
    const double left = kth_of_union(a, na, b, nb, lo);
    const double right = hi == lo ? left : kth_of_union(a, na, b, nb, hi);
    const double diff = right - left;
    if (gamma >= 0.5) return right - diff * (1.0 - gamma);
    return left + diff * gamma;
}

// cum[k] = #(v < e_k) for k < last, cum[last] = #(v <= e_last) over an ascending NaN-free array.
void sorted_histogram_counts(const double* sorted, std::int64_t n, const double* edges, std::int64_t n_edges,
                             std::int64_t* counts) {
    std::int64_t previous = 0;
    for (std::int64_t k = 0; k < n_edges; ++k) {
        const double* at = k + 1 < n_edges ? std::lower_bound(sorted, sorted + n, edges[k])
                                           : std::upper_bound(sorted, sorted + n, edges[k]);
        std::int64_t cum = at - sorted;
        if (k > 0) counts[k - 1] = cum - previous;
        previous = cum;
    }
}

}  // namespace

void natural_log(const double* values, std::int64_t n, double* out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = std::log(values[i]);
}

double psi_of_counts(const std::int64_t* ce, std::int64_t ne, const std::int64_t* cn, std::int64_t nn,
                     std::int64_t n_bins, std::vector<double>& terms) {
    terms.resize(static_cast<std::size_t>(n_bins));
    for (std::int64_t i = 0; i < n_bins; ++i) {
        double e = static_cast<double>(ce[i]) / static_cast<double>(ne);
        double a = static_cast<double>(cn[i]) / static_cast<double>(nn);
        if (a == 0) a = kPsiFloor;
        if (e == 0) e = kPsiFloor;
        terms[i] = (e - a) * std::log(e / a);
    }
    return pairwise_sum(terms.data(), n_bins);
}

namespace {

// Pairwise sum of a gathered buffer, as np.sum of that buffer.
double sum_of(const std::vector<double>& v) { return pairwise_sum(v.data(), static_cast<std::int64_t>(v.size())); }

struct SideStats {
    bool finite = true;
    bool has_nan = false;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void see(double v) {
        if (v != v) {
            has_nan = true;
            finite = false;
        } else {
            if (!std::isfinite(v)) finite = false;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
};

// The segment's values without the missing ones (NaN): numbers are binned without them.
void gather(const double* values, const Segments& seg, std::int64_t s, std::vector<double>& out, SideStats& st) {
    const std::int64_t m = seg.size(s);
    out.clear();
    out.reserve(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) {
        double v = values[seg.row(s, i)];
        if (v != v) continue;
        out.push_back(v);
        st.see(v);
    }
}

// Ascending copy without NaN, for counting and order statistics.
void sort_numbers(std::vector<double>& v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x != x; }), v.end());
    std::sort(v.begin(), v.end());
}

struct PsiScratch {
    std::vector<double> e, n, edges, terms;
    std::vector<std::int64_t> ce, cn;
};

}  // namespace

double pairwise_sum(const double* a, std::int64_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::int64_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::int64_t i;
        for (i = 8; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

void histogram_counts(const double* values, std::int64_t n, const double* edges, std::int64_t n_edges,
                      std::int64_t* counts) {
    if (n_edges < 2) return;
    const std::int64_t n_bins = n_edges - 1;
    std::fill(counts, counts + n_bins, 0);
    const double first = edges[0], last = edges[n_bins];
    const double scale = last > first ? static_cast<double>(n_bins) / (last - first) : 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (!(v >= first && v <= last)) continue;  // NaN fails both
        std::int64_t bin;
        if (v == last) {
            bin = n_bins - 1;
        } else {
            // Near-uniform edges are found by arithmetic, then corrected against the edges, so
            // the count stays exact whatever their rounding; anything else by binary search.
            const double guess = (v - first) * scale;
            int steps = 0;
            if (guess >= 0.0 && guess < static_cast<double>(n_bins)) {  // NaN and inf fail
                bin = static_cast<std::int64_t>(guess);
                while (bin > 0 && v < edges[bin] && ++steps < 8) --bin;
                while (bin < n_bins - 1 && v >= edges[bin + 1] && ++steps < 8) ++bin;
            } else {
                bin = 0;
                steps = 8;
            }
            // largest k with e_k <= v; then v < e_(k+1)
            if (steps >= 8 || v < edges[bin] || (bin < n_bins - 1 && v >= edges[bin + 1]))
                bin = (std::upper_bound(edges, edges + n_edges, v) - edges) - 1;
        }
        ++counts[bin];
    }
}

std::int64_t first_appearance_codes(const std::uint64_t* keys, std::int64_t n, std::int64_t* codes) {
    std::size_t cap = 64;
    std::vector<std::uint64_t> slot_key(cap);
    std::vector<std::int64_t> slot_code(cap, -1);
    std::vector<std::uint64_t> distinct;
    auto mix = [](std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    };
    auto place = [&](std::uint64_t key, std::int64_t code) {
        std::size_t mask = cap - 1, h = mix(key) & mask;
        while (slot_code[h] != -1) h = (h + 1) & mask;
        slot_key[h] = key;
        slot_code[h] = code;
    };
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t key = keys[i];
        std::size_t mask = cap - 1, h = mix(key) & mask;
        while (slot_code[h] != -1 && slot_key[h] != key) h = (h + 1) & mask;
        if (slot_code[h] == -1) {
            const std::int64_t code = static_cast<std::int64_t>(distinct.size());
            slot_key[h] = key;
            slot_code[h] = code;
            distinct.push_back(key);
            if (distinct.size() * 2 > cap) {
                cap *= 4;
                slot_key.assign(cap, 0);
                slot_code.assign(cap, -1);
                for (std::size_t c = 0; c < distinct.size(); ++c) place(distinct[c], static_cast<std::int64_t>(c));
            }
            codes[i] = code;
        } else {
            codes[i] = slot_code[h];
        }
    }
    return static_cast<std::int64_t>(distinct.size());
}

std::int64_t first_appearance_codes_i64(const std::int64_t* values, std::int64_t n, std::int64_t* codes) {
    if (n == 0) return 0;
    const auto [lo_it, hi_it] = std::minmax_element(values, values + n);
    const std::int64_t lo = *lo_it, hi = *hi_it;
    // unsigned difference: exact even when hi - lo overflows int64
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span < static_cast<std::uint64_t>(4 * n + 1024)) {
        std::vector<std::int64_t> table(static_cast<std::size_t>(span) + 1, -1);
        std::int64_t next = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            std::int64_t& slot = table[static_cast<std::uint64_t>(values[i]) - static_cast<std::uint64_t>(lo)];
            if (slot < 0) slot = next++;
            codes[i] = slot;
        }
        return next;
    }
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(n));
    std::memcpy(keys.data(), values, static_cast<std::size_t>(n) * sizeof(std::int64_t));
    return first_appearance_codes(keys.data(), n, codes);
}

void psi_numeric_batch(const double* expected, const Segments& es, const double* fresh, const Segments& ns,
                       std::int64_t n_segments, std::int64_t number_of_bins, int mode, const double* breakpoints,
                       std::int64_t n_breakpoints, double* values, std::int8_t* status, int n_threads) {
    // The whole expected sample, when every segment uses it, is sorted and summarised once.
    const bool whole_expected = es.indptr == nullptr;
    std::vector<double> expected_sorted;
    SideStats expected_stats;
    if (whole_expected) {
        expected_sorted.assign(expected, expected + es.n_rows);
        sort_numbers(expected_sorted);  // without the missing values
        for (double v : expected_sorted) expected_stats.see(v);
    }
    const bool data_edges = mode == BIN_WIDTH || mode == BIN_QUANTILES;
    const std::int64_t work = total_rows(es, n_segments) + total_rows(ns, n_segments);

    for_segments<PsiScratch>(n_segments, work, n_threads, [&](PsiScratch& sc, std::int64_t s) {
        values[s] = kNaN;
        SideStats st_e, st_n;
        if (whole_expected)
            st_e = expected_stats;
        else
            gather(expected, es, s, sc.e, st_e);
        gather(fresh, ns, s, sc.n, st_n);
        const std::int64_t ne = whole_expected ? static_cast<std::int64_t>(expected_sorted.size())
                                               : static_cast<std::int64_t>(sc.e.size());
        const std::int64_t nn = static_cast<std::int64_t>(sc.n.size());
        if (ne == 0 || nn == 0) {
            status[s] = PSI_EMPTY;
            return;
        }
        if (data_edges && !(st_e.finite && st_n.finite)) {
            status[s] = PSI_FALLBACK;
            return;
        }
        // edges
        std::int64_t n_edges;
        if (mode == BIN_BREAKPOINTS) {
            n_edges = n_breakpoints;
            sc.edges.assign(breakpoints, breakpoints + n_breakpoints);
        } else {
            const std::int64_t bins = number_of_bins > 0 ? number_of_bins : sturges_bins(ne + nn);
            n_edges = bins + 1;
            sc.edges.resize(static_cast<std::size_t>(n_edges));
            for (std::int64_t k = 0; k < n_edges; ++k)
                sc.edges[k] = static_cast<double>(k) / static_cast<double>(bins) * 100.0;
            if (mode == BIN_WIDTH) {
                const double lo = std::min(st_e.lo, st_n.lo), hi = std::max(st_e.hi, st_n.hi);
                // scale_range of the grid onto [lo, hi]; the last edge then covers the maximum
                const double shift = -sc.edges[0];
                for (auto& e : sc.edges) e += shift;
                const double factor = (hi - lo) / sc.edges[n_edges - 1];
                for (auto& e : sc.edges) e *= factor;
                for (auto& e : sc.edges) e += lo;
                if (sc.edges[n_edges - 1] < hi) sc.edges[n_edges - 1] = hi;
            } else if (mode == BIN_QUANTILES) {
                if (!whole_expected) std::sort(sc.e.begin(), sc.e.end());
                std::sort(sc.n.begin(), sc.n.end());
                const double* a = whole_expected ? expected_sorted.data() : sc.e.data();
                for (std::int64_t k = 0; k < n_edges; ++k)
                    sc.edges[k] = union_percentile(a, ne, sc.n.data(), nn, sc.edges[k]);
            }
        }
        if (n_edges < 2) {
            status[s] = PSI_FALLBACK;
            return;
        }
        for (std::int64_t k = 0; k < n_edges; ++k) {
            if (sc.edges[k] != sc.edges[k] || (k + 1 < n_edges && sc.edges[k] > sc.edges[k + 1])) {
                status[s] = PSI_FALLBACK;  // the histogram refuses these edges: let the caller raise
                return;
            }
        }
        const std::int64_t n_bins = n_edges - 1;
        sc.ce.assign(static_cast<std::size_t>(n_bins), 0);
        sc.cn.assign(static_cast<std::size_t>(n_bins), 0);
        if (whole_expected)
            sorted_histogram_counts(expected_sorted.data(), static_cast<std::int64_t>(expected_sorted.size()),
                                    sc.edges.data(), n_edges, sc.ce.data());
        else
            histogram_counts(sc.e.data(), ne, sc.edges.data(), n_edges, sc.ce.data());
        histogram_counts(sc.n.data(), nn, sc.edges.data(), n_edges, sc.cn.data());
        values[s] = psi_of_counts(sc.ce.data(), ne, sc.cn.data(), nn, n_bins, sc.terms);
        status[s] = PSI_VALUE;
    });
}

namespace {
struct CategoryScratch {
    std::vector<std::int64_t> stamp, local;
    std::vector<std::int64_t> ce, cn;
    std::vector<double> terms;
};
}  // namespace

void psi_categorical_batch(const std::int64_t* expected, const Segments& es, const std::int64_t* fresh,
                           const Segments& ns, std::int64_t n_codes, std::int64_t n_segments, double* values,
                           std::int8_t* status, int n_threads) {
    // The whole expected sample, when every segment uses it, is counted once.
    const bool whole_expected = es.indptr == nullptr;
    std::vector<std::int64_t> expected_order, expected_counts;
    if (whole_expected) {
        expected_counts.assign(static_cast<std::size_t>(n_codes), 0);
        for (std::int64_t i = 0; i < es.n_rows; ++i)
            if (expected_counts[expected[i]]++ == 0) expected_order.push_back(expected[i]);
    }
    const std::int64_t work = total_rows(ns, n_segments) +
                              (whole_expected ? n_segments * static_cast<std::int64_t>(expected_order.size())
                                              : total_rows(es, n_segments));
    for_segments<CategoryScratch>(n_segments, work, n_threads, [&](CategoryScratch& sc, std::int64_t s) {
        values[s] = kNaN;
        const std::int64_t ne = es.size(s), nn = ns.size(s);
        if (ne == 0 || nn == 0) {
            status[s] = PSI_EMPTY;
            return;
        }
        if (sc.stamp.empty()) {
            sc.stamp.assign(static_cast<std::size_t>(n_codes), -1);
            sc.local.assign(static_cast<std::size_t>(n_codes), 0);
        }
        sc.ce.clear();
        sc.cn.clear();
        auto slot = [&](std::int64_t code) {
            if (sc.stamp[code] != s) {
                sc.stamp[code] = s;
                sc.local[code] = static_cast<std::int64_t>(sc.ce.size());
                sc.ce.push_back(0);
                sc.cn.push_back(0);
            }
            return sc.local[code];
        };
        if (whole_expected) {
            for (std::int64_t code : expected_order) sc.ce[slot(code)] = expected_counts[code];
        } else {
            for (std::int64_t i = 0; i < ne; ++i) ++sc.ce[slot(expected[es.row(s, i)])];
        }
        for (std::int64_t i = 0; i < nn; ++i) ++sc.cn[slot(fresh[ns.row(s, i)])];
        values[s] = psi_of_counts(sc.ce.data(), ne, sc.cn.data(), nn, static_cast<std::int64_t>(sc.ce.size()),
                                  sc.terms);
        status[s] = PSI_VALUE;
    });
}

namespace {
struct PearsonScratch {
    std::vector<double> x, y, buf;
};
}  // namespace

void pearson_batch(const double* x, const double* y, const Segments& seg, std::int64_t n_segments, double* out,
                   std::int8_t* overflow, int n_threads) {
    for_segments<PearsonScratch>(n_segments, total_rows(seg, n_segments), n_threads,
                                 [&](PearsonScratch& sc, std::int64_t s) {
        const std::int64_t m = seg.size(s);
        overflow[s] = 0;
        if (m < 2) {
            out[s] = kNaN;
            return;
        }
        sc.x.resize(static_cast<std::size_t>(m));
        sc.y.resize(static_cast<std::size_t>(m));
        bool x_constant = true, y_constant = true, finite = true;
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t r = seg.row(s, i);
            sc.x[i] = x[r];
            sc.y[i] = y[r];
            x_constant = x_constant && sc.x[i] == sc.x[0];
            y_constant = y_constant && sc.y[i] == sc.y[0];
            finite = finite && std::isfinite(sc.x[i]) && std::isfinite(sc.y[i]);
        }
        if (x_constant || y_constant) {
            out[s] = kNaN;  // no variance: rounding in the mean must not pass for a coefficient
            return;
        }
        // as numpy.cov: centre on the means, scale the cross products by 1 / (m - 1)
        const double mx = sum_of(sc.x) / static_cast<double>(m);
        const double my = sum_of(sc.y) / static_cast<double>(m);
        for (std::int64_t i = 0; i < m; ++i) {
            sc.x[i] -= mx;
            sc.y[i] -= my;
        }
        sc.buf.resize(static_cast<std::size_t>(m));
        for (std::int64_t i = 0; i < m; ++i) sc.buf[i] = sc.x[i] * sc.y[i];
        const double sxy = sum_of(sc.buf);
        for (std::int64_t i = 0; i < m; ++i) sc.buf[i] = sc.x[i] * sc.x[i];
        const double sxx = sum_of(sc.buf);
        for (std::int64_t i = 0; i < m; ++i) sc.buf[i] = sc.y[i] * sc.y[i];
        const double syy = sum_of(sc.buf);
        if (finite && !(std::isfinite(sxy) && std::isfinite(sxx) && std::isfinite(syy))) {
            // squares beyond the largest double: numpy.cov's dot product rounds differently there
            out[s] = kNaN;
            overflow[s] = 1;
            return;
        }
        const double f = 1.0 / static_cast<double>(m - 1);
        const double cxy = sxy * f, cxx = sxx * f, cyy = syy * f;
        // then numpy.corrcoef: divide by the standard deviations and clip to [-1, 1]
        double r = cxy / std::sqrt(cxx);
        r = r / std::sqrt(cyy);
        if (r > 1.0) r = 1.0;
        if (r < -1.0) r = -1.0;
        out[s] = r;
    });
}

namespace {
struct CramerScratch {
    std::vector<std::int64_t> stamp_x, stamp_y, local_x, local_y, xs, ys, table, row_sum, col_sum;
    std::vector<double> terms;
};
}  // namespace

void cramersv_batch(const std::int64_t* cx, std::int64_t nx_codes, const std::int64_t* cy, std::int64_t ny_codes,
                    const Segments& seg, std::int64_t n_segments, double* out, int n_threads) {
    for_segments<CramerScratch>(n_segments, total_rows(seg, n_segments), n_threads,
                                [&](CramerScratch& sc, std::int64_t s) {
        out[s] = kNaN;
        const std::int64_t m = seg.size(s);
        if (m < 2) return;
        if (sc.stamp_x.empty()) {
            sc.stamp_x.assign(static_cast<std::size_t>(nx_codes), -1);
            sc.local_x.assign(static_cast<std::size_t>(nx_codes), 0);
            sc.stamp_y.assign(static_cast<std::size_t>(ny_codes), -1);
            sc.local_y.assign(static_cast<std::size_t>(ny_codes), 0);
        }
        // categories that occur in counted pairs (both sides present), in code order as the
        // cross-tabulation sorts them
        sc.xs.clear();
        sc.ys.clear();
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t r = seg.row(s, i), a = cx[r], b = cy[r];
            if (a < 0 || b < 0) continue;
            if (sc.stamp_x[a] != s) {
                sc.stamp_x[a] = s;
                sc.xs.push_back(a);
            }
            if (sc.stamp_y[b] != s) {
                sc.stamp_y[b] = s;
                sc.ys.push_back(b);
            }
        }
        const std::int64_t rows = static_cast<std::int64_t>(sc.xs.size());
        const std::int64_t cols = static_cast<std::int64_t>(sc.ys.size());
        if (cols < 2 || rows < 2) return;
        std::sort(sc.xs.begin(), sc.xs.end());
        std::sort(sc.ys.begin(), sc.ys.end());
        for (std::int64_t i = 0; i < rows; ++i) sc.local_x[sc.xs[i]] = i;
        for (std::int64_t j = 0; j < cols; ++j) sc.local_y[sc.ys[j]] = j;
        sc.table.assign(static_cast<std::size_t>(rows * cols), 0);
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t r = seg.row(s, i), a = cx[r], b = cy[r];
            if (a < 0 || b < 0) continue;
            ++sc.table[sc.local_x[a] * cols + sc.local_y[b]];
        }
        sc.row_sum.assign(static_cast<std::size_t>(rows), 0);
        sc.col_sum.assign(static_cast<std::size_t>(cols), 0);
        for (std::int64_t i = 0; i < rows; ++i)
            for (std::int64_t j = 0; j < cols; ++j) {
                sc.row_sum[i] += sc.table[i * cols + j];
                sc.col_sum[j] += sc.table[i * cols + j];
            }
        std::int64_t n = 0;
        for (auto c : sc.col_sum) n += c;
        const double dn = static_cast<double>(n);
        sc.terms.resize(static_cast<std::size_t>(rows * cols));
        for (std::int64_t i = 0; i < rows; ++i)
            for (std::int64_t j = 0; j < cols; ++j) {
                const double e = static_cast<double>(sc.row_sum[i] * sc.col_sum[j]) / dn;
                const double d = static_cast<double>(sc.table[i * cols + j]) - e;
                sc.terms[i * cols + j] = d * d / e;
            }
        const double chi2 = sum_of(sc.terms);
        const double phi = chi2 / dn;
        const double v = phi / static_cast<double>(std::min(rows - 1, cols - 1));
        out[s] = std::sqrt(v);
    });
}

namespace {
// Categories of a segment in order of first appearance (missing codes left out) and the y values
// of each, grouped.
struct GroupScratch {
    std::vector<std::int64_t> stamp, local, sizes, offsets, fill;
    std::vector<double> values;
    std::vector<char> has_nan;
    std::vector<std::pair<double, std::int64_t>> order;
    std::vector<double> ranks, terms;

    // returns the number of categories
    std::int64_t group(const std::int64_t* cx, std::int64_t n_codes, const double* y, const Segments& seg,
                       std::int64_t s) {
        if (stamp.empty()) {
            stamp.assign(static_cast<std::size_t>(n_codes), -1);
            local.assign(static_cast<std::size_t>(n_codes), 0);
        }
        sizes.clear();
        const std::int64_t m = seg.size(s);
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t c = cx[seg.row(s, i)];
            if (c < 0) continue;
            if (stamp[c] != s) {
                stamp[c] = s;
                local[c] = static_cast<std::int64_t>(sizes.size());
                sizes.push_back(0);
            }
            ++sizes[local[c]];
        }
        const std::int64_t k = static_cast<std::int64_t>(sizes.size());
        offsets.assign(static_cast<std::size_t>(k) + 1, 0);
        for (std::int64_t g = 0; g < k; ++g) offsets[g + 1] = offsets[g] + sizes[g];
        fill.assign(offsets.begin(), offsets.end() - 1);
        values.resize(static_cast<std::size_t>(offsets[k]));
        has_nan.assign(static_cast<std::size_t>(k), 0);
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t r = seg.row(s, i), c = cx[r];
            if (c < 0) continue;
            const std::int64_t g = local[c];
            const double v = y[r];
            if (v != v) has_nan[g] = 1;
            values[fill[g]++] = v;
        }
        return k;
    }
};

// Mann-Whitney U of the first sample: pairs where it is larger, ties counting one half.
double mann_whitney_u(const double* a, std::int64_t na, const double* b, std::int64_t nb) {
    std::int64_t below = 0, equal = 0, lo = 0, hi = 0;
    for (std::int64_t i = 0; i < na; ++i) {
        const double v = a[i];
        while (lo < nb && b[lo] < v) ++lo;
        if (hi < lo) hi = lo;
        while (hi < nb && b[hi] <= v) ++hi;
        below += lo;
        equal += hi - lo;
    }
    return static_cast<double>(below) + 0.5 * static_cast<double>(equal);
}
}  // namespace

void rankbiserial_batch(const std::int64_t* cx, std::int64_t n_codes, const double* y, const Segments& seg,
                        std::int64_t n_segments, double* out, int n_threads) {
    for_segments<GroupScratch>(n_segments, total_rows(seg, n_segments), n_threads,
                               [&](GroupScratch& sc, std::int64_t s) {
        out[s] = kNaN;
        if (seg.size(s) < 2) return;
        const std::int64_t k = sc.group(cx, n_codes, y, seg, s);
        if (k < 2) return;
        for (std::int64_t g = 0; g < k; ++g)
            if (!sc.has_nan[g]) std::sort(sc.values.begin() + sc.offsets[g], sc.values.begin() + sc.offsets[g + 1]);
        bool first = true;
        double kept = kNaN;
        for (std::int64_t a = 0; a < k; ++a)
            for (std::int64_t b = a + 1; b < k; ++b) {
                double value = kNaN;
                if (!sc.has_nan[a] && !sc.has_nan[b]) {
                    const double u = mann_whitney_u(sc.values.data() + sc.offsets[a], sc.sizes[a],
                                                    sc.values.data() + sc.offsets[b], sc.sizes[b]);
                    value = 2.0 * u / static_cast<double>(sc.sizes[a] * sc.sizes[b]) - 1.0;
                }
                // the earliest pair keeps its place unless a later one is strictly larger in magnitude
                if (first || std::fabs(value) > std::fabs(kept)) kept = value;
                first = false;
            }
        out[s] = kept;
    });
}

void epsilon_square_batch(const std::int64_t* cx, std::int64_t n_codes, const double* y, const Segments& seg,
                          std::int64_t n_segments, double* out, int n_threads) {
    for_segments<GroupScratch>(n_segments, total_rows(seg, n_segments), n_threads,
                               [&](GroupScratch& sc, std::int64_t s) {
        out[s] = kNaN;
        if (seg.size(s) < 2) return;
        const std::int64_t k = sc.group(cx, n_codes, y, seg, s);
        if (k < 2) return;
        for (std::int64_t g = 0; g < k; ++g)
            if (sc.has_nan[g]) return;
        // midranks of the groups' values taken together, as scipy.stats.rankdata
        const std::int64_t n = sc.offsets[k];
        sc.order.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) sc.order[i] = {sc.values[i], i};
        std::sort(sc.order.begin(), sc.order.end(),
                  [](const auto& p, const auto& q) { return p.first < q.first; });
        sc.ranks.resize(static_cast<std::size_t>(n));
        sc.terms.clear();
        for (std::int64_t i = 0; i < n;) {
            std::int64_t j = i + 1;
            while (j < n && sc.order[j].first == sc.order[i].first) ++j;
            const double rank = 0.5 * static_cast<double>(j + i + 1);
            for (std::int64_t t = i; t < j; ++t) sc.ranks[sc.order[t].second] = rank;
            const double cnt = static_cast<double>(j - i);
            sc.terms.push_back(std::pow(cnt, 3.0) - cnt);
            i = j;
        }
        const double size = static_cast<double>(n);
        const double ties = 1.0 - sum_of(sc.terms) / (std::pow(size, 3.0) - size);
        if (ties == 0) return;  // every value equal: no H
        double ssbn = 0.0;
        for (std::int64_t g = 0; g < k; ++g) {
            const double rank_sum = pairwise_sum(sc.ranks.data() + sc.offsets[g], sc.sizes[g]);
            ssbn += rank_sum * rank_sum / static_cast<double>(sc.sizes[g]);
        }
        double h = 12.0 / (size * (size + 1.0)) * ssbn - 3.0 * (size + 1.0);
        h /= ties;
        out[s] = h * static_cast<double>(n + 1) / static_cast<double>(n * n - 1);
    });
}

}  // namespace vemo
