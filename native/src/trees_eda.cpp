#include "vemo/trees_eda.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "vemo/grouping.hpp"
#include "vemo/parallel.hpp"

namespace vemo::trees_eda {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// below this many reference rows the test rounds its statistic to a multiple of 1 / lcm(n1, n2)
constexpr std::int64_t kExactLimit = 10000;

// The statistic d of samples of n_ref and n rows as the test reports it.
double rounded_statistic(double d, std::int64_t n_ref, std::int64_t n) {
    if (n_ref > kExactLimit) return d;
    const std::int64_t g = std::gcd(n_ref, n);
    const double lcm = static_cast<double>((n_ref / g) * n);
    return std::nearbyint(d * lcm) / lcm;
}

// Running extremes of cdf_ref - cdf_side over the ranks of the whole target. Between two ranks at
// which the side gains rows its count is constant while cdf_ref grows, so the largest difference of
// such a run lies at its last rank and the smallest at its first: only those are evaluated, with the
// same two divisions and the subtraction the test makes, so the extremes are the test's bit for bit.
// A division is made only where a difference comes within kSlack of the running extreme: a product
// with the reciprocal of the side size finds those places, being within 1e-15 of the quotient.
constexpr double kSlack = 1e-14;
// from this many cuts the block walk beats a pass over the rows per block of candidates
constexpr std::int64_t kBlocksFrom = 16;

struct Side {
    std::int64_t n = 0;
    double inverse = 0.0;
    std::int64_t seen = 0;
    std::int64_t last = -1;
    double lo = kInf, hi = -kInf;              // exact extremes
    double lo_near = kInf, hi_near = -kInf;    // extremes of the products' differences

    void start(std::int64_t size) {
        n = size;
        inverse = size > 0 ? 1.0 / static_cast<double>(size) : 0.0;
    }

    double exact(double ref) const { return ref - static_cast<double>(seen) / static_cast<double>(n); }

    void enter(std::int64_t rank, const double* ref_cdf) {
        const double near_cdf = static_cast<double>(seen) * inverse;
        if (last >= 0 || rank > 0) {
            const double ref = ref_cdf[last >= 0 ? last : 0];
            const double near = ref - near_cdf;
            if (near < lo_near + kSlack) {
                lo = std::min(lo, exact(ref));
                lo_near = std::min(lo_near, near);
            }
        }
        if (rank > 0) {
            const double ref = ref_cdf[rank - 1];
            const double near = ref - near_cdf;
            if (near > hi_near - kSlack) {
                hi = std::max(hi, exact(ref));
                hi_near = std::max(hi_near, near);
            }
        }
        last = rank;
    }

    double statistic(const double* ref_cdf, std::int64_t n_ranks, std::int64_t n_ref) {
        lo = std::min(lo, exact(ref_cdf[last]));
        hi = std::max(hi, exact(ref_cdf[n_ranks - 1]));
        double below = -lo;
        below = below > 0.0 ? below : 0.0;
        below = below < 1.0 ? below : 1.0;
        return rounded_statistic(below > hi ? below : hi, n_ref, n);
    }
};

// The cut sides by bounded blocks. A side's statistic is the largest of ref_cdf[r - 1] - below / n at each
// rank r it enters and below_or_at / n - ref_cdf[r] at each rank it holds (the row pass's hi and -lo
// points; the final hi point is 0). The node's rows are cut into blocks that never split a rank; from the
// side's rows before and inside a block, a bound on every point of the block follows, so only blocks whose
// bound beats the largest point found so far are walked. The points walked are the row pass's own, divided
// alike, so the statistic is the same bit for bit; the side sizes are the row pass's counts.
constexpr std::int64_t kSweepBlock = 16;
constexpr std::int64_t kGroup = 16;
// bounds are computed with a product by the reciprocal: this margin keeps them above the divided points
constexpr double kBoundSlack = 1e-12;

void cut_sides_by_blocks(const std::int64_t* ranks, const std::int64_t* buckets, std::int64_t m,
                         std::int64_t K, const double* ref_cdf, std::int64_t n_ranks, std::int64_t n_ref,
                         const std::int64_t* counts, double* dist, int n_threads) {
    if (m == 0 || n_ranks == 0) {
        std::fill(dist, dist + 2 * K, kNaN);
        return;
    }
    // blocks of about kSweepBlock rows ending where the rank changes
    std::vector<std::int64_t> edge{0};
    for (std::int64_t i = kSweepBlock; i < m;) {
        while (i < m && ranks[i] == ranks[i - 1]) ++i;
        if (i < m) edge.push_back(i);
        i += kSweepBlock;
    }
    edge.push_back(m);
    const std::int64_t n_blocks = static_cast<std::int64_t>(edge.size()) - 1;
    std::vector<std::int64_t> block_of(static_cast<std::size_t>(m));
    std::vector<std::int64_t> present(static_cast<std::size_t>(n_blocks), 0);
    std::vector<double> top(static_cast<std::size_t>(n_blocks)), bottom(static_cast<std::size_t>(n_blocks));
    for (std::int64_t b = 0; b < n_blocks; ++b) {
        top[b] = ref_cdf[ranks[edge[b + 1] - 1]];  // at least ref_cdf[r - 1] and ref_cdf[r] of the block's ranks
        bottom[b] = ref_cdf[ranks[edge[b]]];      // at most ref_cdf[r] of the block's ranks
        for (std::int64_t i = edge[b]; i < edge[b + 1]; ++i) {
            block_of[i] = b;
            if (buckets[i] >= 0) ++present[b];
        }
    }
    // groups of kGroup blocks, bounded alike before their blocks are
    const std::int64_t n_groups = (n_blocks + kGroup - 1) / kGroup;
    std::vector<std::int64_t> present_group(static_cast<std::size_t>(n_groups), 0);
    std::vector<double> top_group(static_cast<std::size_t>(n_groups)), bottom_group(static_cast<std::size_t>(n_groups));
    for (std::int64_t g = 0; g < n_groups; ++g) {
        const std::int64_t b0 = g * kGroup, b1 = std::min(n_blocks, b0 + kGroup);
        bottom_group[g] = bottom[b0];
        top_group[g] = top[b1 - 1];
        for (std::int64_t b = b0; b < b1; ++b) present_group[g] += present[b];
    }
    // the rows of each bucket, for adding a bucket's rows to the left side candidate by candidate
    std::vector<std::int64_t> bucket_start, by_bucket;
    rows_by_group(buckets, m, K + 1, bucket_start, by_bucket);
    const int workers = m * K < 200000 ? 1 : thread_count(n_threads);
    const std::int64_t n_chunks = std::min<std::int64_t>(K, 4 * static_cast<std::int64_t>(workers));
    parallel_each(n_chunks, workers, 1, [&](int, std::int64_t chunk) {
        const std::int64_t first = K * chunk / n_chunks, stop = K * (chunk + 1) / n_chunks;
        // left[b], left_group[g]: rows of block b, group g on the left side of the current candidate
        std::vector<std::int64_t> left(static_cast<std::size_t>(n_blocks), 0);
        std::vector<std::int64_t> left_group(static_cast<std::size_t>(n_groups), 0);
        const auto add = [&](std::int64_t row) {
            const std::int64_t b = block_of[row];
            ++left[b];
            ++left_group[b / kGroup];
        };
        for (std::int64_t j = 0; j < bucket_start[first]; ++j) add(by_bucket[j]);
        std::vector<double> bound(static_cast<std::size_t>(n_groups));
        std::vector<std::int64_t> group_before(static_cast<std::size_t>(n_groups));
        for (std::int64_t k = first; k < stop; ++k) {
            for (std::int64_t j = bucket_start[k]; j < bucket_start[k + 1]; ++j) add(by_bucket[j]);
            dist[2 * k] = dist[2 * k + 1] = kNaN;
            if (counts[2 * k] < 2 || counts[2 * k + 1] < 2 || n_ranks == 0) continue;
            for (int s = 0; s < 2; ++s) {
                const std::int64_t n = counts[2 * k + s];
                const double inverse = 1.0 / static_cast<double>(n);
                // a bound on the points of rows [before, before + inside) of the side between two ref_cdf values
                const auto bound_of = [&](std::int64_t before, std::int64_t inside, double hi_ref, double lo_ref) {
                    const double hi = hi_ref - static_cast<double>(before) * inverse;
                    const double lo = static_cast<double>(before + inside) * inverse - lo_ref;
                    return (hi > lo ? hi : lo) + kBoundSlack;
                };
                double d = 0.0;  // the final hi point, ref_cdf[n_ranks - 1] - n / n
                const auto scan = [&](std::int64_t b, std::int64_t seen) {
                    std::int64_t last = -1;
                    for (std::int64_t i = edge[b]; i < edge[b + 1]; ++i) {
                        const std::int64_t bucket = buckets[i];
                        if (bucket < 0 || (bucket > k) != (s == 1)) continue;
                        const std::int64_t r = ranks[i];
                        if (r != last) {
                            const double held = static_cast<double>(seen) / static_cast<double>(n);
                            if (last >= 0) d = std::max(d, -(ref_cdf[last] - held));
                            if (r > 0) d = std::max(d, ref_cdf[r - 1] - held);
                            last = r;
                        }
                        ++seen;
                    }
                    if (last >= 0)
                        d = std::max(d, -(ref_cdf[last] - static_cast<double>(seen) / static_cast<double>(n)));
                };
                // walks the blocks of group g whose bound beats the distance so far
                const auto open = [&](std::int64_t g) {
                    std::int64_t seen = group_before[g];
                    for (std::int64_t b = g * kGroup, end = std::min(n_blocks, b + kGroup); b < end; ++b) {
                        const std::int64_t inside = s == 0 ? left[b] : present[b] - left[b];
                        if (inside > 0 && bound_of(seen, inside, top[b], bottom[b]) > d) scan(b, seen);
                        seen += inside;
                    }
                };
                // the group of the largest bound first: its distance lets most other groups be skipped
                std::int64_t before = 0, best_group = -1;
                double best_bound = -kInf;
                for (std::int64_t g = 0; g < n_groups; ++g) {
                    const std::int64_t inside = s == 0 ? left_group[g] : present_group[g] - left_group[g];
                    group_before[g] = before;
                    bound[g] = inside > 0 ? bound_of(before, inside, top_group[g], bottom_group[g]) : -kInf;
                    if (bound[g] > best_bound) best_bound = bound[g], best_group = g;
                    before += inside;
                }
                if (best_group >= 0) open(best_group);
                for (std::int64_t g = 0; g < n_groups; ++g)
                    if (g != best_group && bound[g] > d) open(g);
                dist[2 * k + s] = rounded_statistic(d, n_ref, n);
            }
        }
    });
}

}  // namespace

void ks_sides(const std::int64_t* ranks, const std::int64_t* buckets, std::int64_t m, int rule,
              std::int64_t n_candidates, const std::int64_t* codes, std::int64_t n_codes, const double* ref_cdf,
              std::int64_t n_ranks, std::int64_t n_ref, std::int64_t* counts, double* dist, int n_threads,
              int method) {
    const std::int64_t K = n_candidates;
    // side sizes first: every distance divides by them
    if (rule == AT_MOST_CUT) {
        std::vector<std::int64_t> per_bucket(static_cast<std::size_t>(K + 1), 0);
        std::int64_t present = 0;
        for (std::int64_t i = 0; i < m; ++i)
            if (buckets[i] >= 0) {
                ++per_bucket[static_cast<std::size_t>(buckets[i])];
                ++present;
            }
        std::int64_t below = 0;
        for (std::int64_t k = 0; k < K; ++k) {
            below += per_bucket[static_cast<std::size_t>(k)];
            counts[2 * k] = below;
            counts[2 * k + 1] = present - below;
        }
    } else {
        std::vector<std::int64_t> per_code(static_cast<std::size_t>(n_codes), 0);
        for (std::int64_t i = 0; i < m; ++i)
            if (buckets[i] >= 0) ++per_code[static_cast<std::size_t>(buckets[i])];
        for (std::int64_t k = 0; k < K; ++k) {
            counts[2 * k] = codes[k] >= 0 ? per_code[static_cast<std::size_t>(codes[k])] : 0;
            counts[2 * k + 1] = m - counts[2 * k];
        }
    }
    if (rule == AT_MOST_CUT && (method == BLOCKS || (method == AUTO && n_candidates >= kBlocksFrom))) {
        cut_sides_by_blocks(ranks, buckets, m, K, ref_cdf, n_ranks, n_ref, counts, dist, n_threads);
        return;
    }
    // a pass over the rows serves a block of candidates: the rows are read once per block, not per candidate
    constexpr std::int64_t kBlock = 8;
    const std::int64_t n_blocks = (K + kBlock - 1) / kBlock;
    const int workers = m * K < 200000 ? 1 : thread_count(n_threads);
    parallel_each(n_blocks, workers, 1, [&](int, std::int64_t block) {
        const std::int64_t first = block * kBlock;
        const std::int64_t width = std::min(kBlock, K - first);
        Side side[kBlock][2];
        std::int64_t code[kBlock];
        std::int64_t active = 0;
        for (std::int64_t j = 0; j < width; ++j) {
            const std::int64_t k = first + j;
            dist[2 * k] = dist[2 * k + 1] = kNaN;
            side[j][0].start(counts[2 * k]);
            side[j][1].start(counts[2 * k + 1]);
            code[j] = rule == EQUAL_CODE ? codes[k] : 0;
            if (counts[2 * k] >= 2 && counts[2 * k + 1] >= 2 && n_ranks > 0) ++active;
        }
        if (active == 0) return;
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t b = buckets[i];
            const std::int64_t r = ranks[i];
            if (rule == AT_MOST_CUT && b < 0) continue;
            for (std::int64_t j = 0; j < width; ++j) {
                const int s = rule == AT_MOST_CUT ? b > first + j : b != code[j];
                Side& at = side[j][s];
                if (r != at.last) at.enter(r, ref_cdf);
                ++at.seen;
            }
        }
        for (std::int64_t j = 0; j < width; ++j) {
            const std::int64_t k = first + j;
            if (counts[2 * k] < 2 || counts[2 * k + 1] < 2 || n_ranks == 0) continue;
            dist[2 * k] = side[j][0].statistic(ref_cdf, n_ranks, n_ref);
            dist[2 * k + 1] = side[j][1].statistic(ref_cdf, n_ranks, n_ref);
        }
    });
}

void subset_matrix(const std::uint64_t* masks, std::int64_t k, std::int64_t n_words, std::uint8_t* out,
                   int n_threads) {
    const int workers = k * k * std::max<std::int64_t>(n_words, 1) < 1000000 ? 1 : thread_count(n_threads);
    parallel_each(k, workers, 1, [&](int, std::int64_t i) {
        const std::uint64_t* outer = masks + i * n_words;
        for (std::int64_t j = 0; j < k; ++j) {
            const std::uint64_t* inner = masks + j * n_words;
            std::uint8_t inside = 1;
            for (std::int64_t w = 0; w < n_words; ++w)
                if (inner[w] & ~outer[w]) {
                    inside = 0;
                    break;
                }
            out[i * k + j] = inside;
        }
    });
}

}  // namespace vemo::trees_eda
