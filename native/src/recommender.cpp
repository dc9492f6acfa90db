#include "vemo/recommender.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "vemo/grouping.hpp"
#include "vemo/parallel.hpp"

namespace vemo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Workers for a loop over items that together hold `work` values: threads only pay for large inputs.
int workers_for(std::int64_t work, int n_threads) { return work < 200000 ? 1 : n_threads; }

// Chunks of about an eighth of a worker's share, so uneven items still spread out.
std::int64_t chunk_for(std::int64_t n, int workers) {
    return std::max<std::int64_t>(1, n / (std::int64_t{workers} * 8));
}

// a goes before b: higher score first, NaN after every number.
inline bool score_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// Stable descending order of the rows in [first, last) by their scores.
void sort_rows(std::int64_t* first, std::int64_t* last, const double* scores) {
    auto before = [scores](std::int64_t a, std::int64_t b) { return score_before(scores[a], scores[b]); };
    if (last - first <= 32) {
        for (std::int64_t* it = first + 1; it < last; ++it) {
            std::int64_t row = *it;
            std::int64_t* hole = it;
            while (hole > first && before(row, *(hole - 1))) {
                *hole = *(hole - 1);
                --hole;
            }
            *hole = row;
        }
    } else {
        std::stable_sort(first, last, before);
    }
}

// Row scaled to unit length the way scikit-learn's normalize does (sqrt of the sum of squares;
// a norm below 10 * eps is taken as 1, leaving the row unscaled).
inline void unit_row(const double* x, std::int64_t d, double* u) {
    double squares = 0.0;
    for (std::int64_t j = 0; j < d; ++j) squares += x[j] * x[j];
    double norm = std::sqrt(squares);
    if (norm < 10 * DBL_EPSILON) norm = 1.0;
    for (std::int64_t j = 0; j < d; ++j) u[j] = x[j] / norm;
}

// |sum_i u_i|^2 - sum_i |u_i|^2 over unit rows u (n x d), in extended precision since the
// difference cancels.
double offdiagonal_identity(const double* u, std::int64_t n, std::int64_t d, std::vector<long double>& sums) {
    sums.assign(static_cast<std::size_t>(d), 0.0L);
    long double diagonal = 0.0L;
    for (std::int64_t i = 0; i < n; ++i) {
        const double* row = u + i * d;
        for (std::int64_t j = 0; j < d; ++j) {
            sums[j] += row[j];
            diagonal += static_cast<long double>(row[j]) * row[j];
        }
    }
    long double total = 0.0L;
    for (std::int64_t j = 0; j < d; ++j) total += sums[j] * sums[j];
    return static_cast<double>(total - diagonal);
}

}  // namespace

void left_join_keys(const std::int64_t* left_group, const std::int64_t* left_key, std::int64_t n_left,
                    const std::int64_t* right_group, const std::int64_t* right_key, std::int64_t n_right,
                    std::int64_t n_groups, std::vector<std::int64_t>& left_rows,
                    std::vector<std::int64_t>& right_rows, int n_threads) {
    // Right rows bucketed by group (counting sort keeps right order), each bucket sorted by key,
    // stably: a key's matches are one run, in right order. Keys are copied beside the rows so a
    // lookup reads one short contiguous run.
    std::vector<std::int64_t> start(static_cast<std::size_t>(n_groups) + 1, 0);
    for (std::int64_t r = 0; r < n_right; ++r) ++start[right_group[r] + 1];
    for (std::int64_t g = 0; g < n_groups; ++g) start[g + 1] += start[g];
    std::vector<std::int64_t> bucket_row(static_cast<std::size_t>(n_right));
    std::vector<std::int64_t> bucket_key(static_cast<std::size_t>(n_right));
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (std::int64_t r = 0; r < n_right; ++r) bucket_row[fill[right_group[r]]++] = r;
    }
    const int workers = workers_for(n_left + n_right, n_threads);
    parallel_each(n_groups, workers, chunk_for(n_groups, workers), [&](int, std::int64_t g) {
        std::int64_t* first = bucket_row.data() + start[g];
        std::int64_t* last = bucket_row.data() + start[g + 1];
        auto by_key = [right_key](std::int64_t a, std::int64_t b) { return right_key[a] < right_key[b]; };
        if (last - first <= 32) {
            for (std::int64_t* it = first + 1; it < last; ++it) {
                std::int64_t row = *it;
                std::int64_t* hole = it;
                while (hole > first && by_key(row, *(hole - 1))) {
                    *hole = *(hole - 1);
                    --hole;
                }
                *hole = row;
            }
        } else {
            std::stable_sort(first, last, by_key);
        }
        for (std::int64_t j = start[g]; j < start[g + 1]; ++j) bucket_key[j] = right_key[bucket_row[j]];
    });

    // Run [lo, hi) of a left row's matches within bucket_row.
    std::vector<std::int64_t> lo(static_cast<std::size_t>(n_left)), hi(static_cast<std::size_t>(n_left));
    parallel_each(n_left, workers, chunk_for(n_left, workers), [&](int, std::int64_t l) {
        const std::int64_t g = left_group[l], key = left_key[l];
        const std::int64_t* keys = bucket_key.data();
        std::int64_t a = start[g], b = start[g + 1];
        if (b - a <= 16) {
            while (a < b && keys[a] < key) ++a;
            std::int64_t e = a;
            while (e < b && keys[e] == key) ++e;
            b = e;
        } else {
            a = std::lower_bound(keys + a, keys + b, key) - keys;
            b = std::upper_bound(keys + a, keys + b, key) - keys;
        }
        lo[l] = a;
        hi[l] = b;
    });
    std::int64_t total = 0;
    for (std::int64_t l = 0; l < n_left; ++l) total += hi[l] > lo[l] ? hi[l] - lo[l] : 1;
    left_rows.resize(static_cast<std::size_t>(total));
    right_rows.resize(static_cast<std::size_t>(total));
    std::int64_t out = 0;
    for (std::int64_t l = 0; l < n_left; ++l) {
        if (hi[l] == lo[l]) {
            left_rows[out] = l;
            right_rows[out++] = -1;
            continue;
        }
        for (std::int64_t j = lo[l]; j < hi[l]; ++j) {
            left_rows[out] = l;
            right_rows[out++] = bucket_row[j];
        }
    }
}

void group_top_k(const std::int64_t* codes, std::int64_t n, std::int64_t n_groups, const double* scores,
                 std::int64_t k, std::vector<std::int64_t>& rows, std::vector<std::int64_t>& offsets,
                 std::vector<double>& position, int n_threads) {
    // Counting sort by group keeps each group's rows in their original order.
    std::vector<std::int64_t> start, grouped;
    rows_by_group(codes, n, n_groups, start, grouped);
    offsets.assign(static_cast<std::size_t>(n_groups) + 1, 0);
    for (std::int64_t g = 0; g < n_groups; ++g)
        offsets[g + 1] = offsets[g] + std::min(k, start[g + 1] - start[g]);
    rows.resize(static_cast<std::size_t>(offsets[n_groups]));
    position.resize(rows.size());

    const int workers = workers_for(n, n_threads);
    parallel_each(n_groups, workers, chunk_for(n_groups, workers), [&](int, std::int64_t g) {
        std::int64_t* first = grouped.data() + start[g];
        std::int64_t* last = grouped.data() + start[g + 1];
        sort_rows(first, last, scores);
        const std::int64_t keep = offsets[g + 1] - offsets[g];
        std::int64_t* kept = rows.data() + offsets[g];
        double* pos = position.data() + offsets[g];
        std::copy(first, first + keep, kept);
        std::int64_t scored = 0;  // NaN scores are at the tail
        while (scored < keep && !std::isnan(scores[kept[scored]])) ++scored;
        for (std::int64_t a = 0; a < scored;) {
            std::int64_t b = a + 1;
            while (b < scored && scores[kept[b]] == scores[kept[a]]) ++b;
            // Ascending rank of row i in the tie block [a, b): the (scored - b) lower scores come
            // first, then the block in order of appearance.
            for (std::int64_t i = a; i < b; ++i)
                pos[i] = static_cast<double>(k - (scored - b) - (i - a));
            a = b;
        }
        for (std::int64_t i = scored; i < keep; ++i) pos[i] = kNaN;
    });
}

double cosine_offdiagonal_sum(const double* x, std::int64_t n, std::int64_t d) {
    std::vector<double> u(static_cast<std::size_t>(n * d));
    for (std::int64_t i = 0; i < n; ++i) unit_row(x + i * d, d, u.data() + i * d);
    std::vector<long double> sums;
    return offdiagonal_identity(u.data(), n, d, sums);
}

void group_mean_cosine(const double* x, std::int64_t d, const std::int64_t* offsets, std::int64_t n_groups,
                       double* out, int n_threads) {
    struct Scratch {
        std::vector<double> u;
        std::vector<long double> sums;
    };
    const std::int64_t values = n_groups > 0 ? (offsets[n_groups] - offsets[0]) * std::max<std::int64_t>(d, 1) : 0;
    const int workers = workers_for(values, n_threads);
    std::vector<Scratch> scratch(static_cast<std::size_t>(workers));
    parallel_each(n_groups, workers, chunk_for(n_groups, workers), [&](int w, std::int64_t g) {
        std::vector<double>& u = scratch[static_cast<std::size_t>(w)].u;
        std::vector<long double>& sums = scratch[static_cast<std::size_t>(w)].sums;
        const std::int64_t begin = offsets[g];
        const std::int64_t n = offsets[g + 1] - begin;
        if (n < 2) {
            out[g] = kNaN;  // 0 / 0: no pair
            return;
        }
        u.resize(static_cast<std::size_t>(n * d));
        for (std::int64_t i = 0; i < n; ++i) unit_row(x + (begin + i) * d, d, u.data() + i * d);
        double offdiagonal;
        if (n <= 64) {
            // Pair by pair, as the similarity matrix holds them: exact zeros stay zero.
            double pairs = 0.0;
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = i + 1; j < n; ++j) {
                    double dot = 0.0;
                    const double* a = u.data() + i * d;
                    const double* b = u.data() + j * d;
                    for (std::int64_t c = 0; c < d; ++c) dot += a[c] * b[c];
                    pairs += dot;
                }
            offdiagonal = 2.0 * pairs;
        } else {
            offdiagonal = offdiagonal_identity(u.data(), n, d, sums);
        }
        out[g] = offdiagonal / (static_cast<double>(n) * static_cast<double>(n - 1));
    });
}

}  // namespace vemo
