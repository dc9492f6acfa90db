#include "vemo/bias_pipelines.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vemo/grouping.hpp"
#include "vemo/parallel.hpp"

namespace vemo::bias_pipelines {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

std::uint64_t splitmix64(std::uint64_t& state) {
    state += kGolden;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double log_choose(std::int64_t n, std::int64_t k) {
    return std::lgamma(static_cast<double>(n) + 1.0) - std::lgamma(static_cast<double>(k) + 1.0) -
           std::lgamma(static_cast<double>(n - k) + 1.0);
}

}  // namespace

std::uint64_t draw_state(std::uint64_t seed, std::int64_t draw) {
    std::uint64_t state = seed + static_cast<std::uint64_t>(draw) * kGolden;
    return splitmix64(state);
}

double uniform(std::uint64_t& state) { return static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53; }

std::int64_t hypergeometric(std::int64_t good, std::int64_t total, std::int64_t sample, std::uint64_t& state) {
    if (sample == 0 || good == 0) return 0;
    if (good == total) return sample;
    const std::int64_t bad = total - good;
    const std::int64_t lo = std::max<std::int64_t>(0, sample - bad), hi = std::min(sample, good);
    if (lo == hi) return lo;
    std::int64_t mode = static_cast<std::int64_t>(
        (static_cast<double>(sample + 1) * static_cast<double>(good + 1)) / static_cast<double>(total + 2));
    mode = std::clamp(mode, lo, hi);
    const double p_mode =
        std::exp(log_choose(good, mode) + log_choose(bad, sample - mode) - log_choose(total, sample));
    double u = uniform(state);
    if (u < p_mode) return mode;
    u -= p_mode;
    std::int64_t up = mode, down = mode;
    double p_up = p_mode, p_down = p_mode;
    for (;;) {
        bool moved = false;
        if (up < hi) {
            p_up = p_up * (static_cast<double>(good - up) * static_cast<double>(sample - up)) /
                   (static_cast<double>(up + 1) * static_cast<double>(bad - sample + up + 1));
            ++up;
            if (u < p_up) return up;
            u -= p_up;
            moved = true;
        }
        if (down > lo) {
            p_down = p_down * (static_cast<double>(down) * static_cast<double>(bad - sample + down)) /
                     (static_cast<double>(good - down + 1) * static_cast<double>(sample - down + 1));
            --down;
            if (u < p_down) return down;
            u -= p_down;
            moved = true;
        }
        if (!moved) return mode;  // rounding left a sliver of probability unassigned
    }
}

void hellinger_null(const std::int64_t* parent_counts, std::int64_t n_classes, std::int64_t child_size,
                    std::uint64_t seed, std::int64_t num_samples, double* null, int n_threads) {
    std::int64_t parent_size = 0;
    for (std::int64_t k = 0; k < n_classes; ++k) parent_size += parent_counts[k];
    std::vector<double> root_p(static_cast<std::size_t>(n_classes));
    for (std::int64_t k = 0; k < n_classes; ++k)
        root_p[k] = std::sqrt(static_cast<double>(parent_counts[k]) / static_cast<double>(parent_size));
    const double sqrt2 = std::sqrt(2.0);
    parallel_each(num_samples, thread_count(n_threads), 16, [&](int, std::int64_t i) {
        std::uint64_t state = draw_state(seed, i);
        std::int64_t remaining_total = parent_size, remaining_sample = child_size;
        double acc = 0.0;
        for (std::int64_t k = 0; k < n_classes; ++k) {
            const std::int64_t c = parent_counts[k];
            const std::int64_t s = k + 1 == n_classes ? remaining_sample
                                                      : hypergeometric(c, remaining_total, remaining_sample, state);
            remaining_total -= c;
            remaining_sample -= s;
            const double d = root_p[k] - std::sqrt(static_cast<double>(s) / static_cast<double>(child_size));
            acc += d * d;
        }
        null[i] = std::sqrt(acc) / sqrt2;
    });
}

void infer_classes(const std::int64_t* keys, const std::int64_t* raw, std::int64_t n_rows,
                   const std::int64_t* decoded_of_raw, std::int64_t n_raw, const double* log0, const double* log1,
                   std::int64_t n_decoded, double prior0, double prior1, std::int64_t n_keys, std::int8_t* cls) {
    // rows of each key in row order: a counting sort on the key codes
    std::vector<std::int64_t> start, order;
    rows_by_group(keys, n_rows, n_keys, start, order);
    // per-key scratch, reset lazily by stamping with the key
    std::vector<std::int64_t> raw_stamp(static_cast<std::size_t>(n_raw), -1), raw_slot(static_cast<std::size_t>(n_raw));
    std::vector<std::int64_t> dec_stamp(static_cast<std::size_t>(n_decoded), -1), dec_slot(static_cast<std::size_t>(n_decoded));
    std::vector<std::int64_t> raws, raw_counts, decs, dec_counts;
    for (std::int64_t k = 0; k < n_keys; ++k) {
        raws.clear();
        raw_counts.clear();
        for (std::int64_t j = start[k]; j < start[k + 1]; ++j) {
            const std::int64_t r = raw[order[j]];
            if (raw_stamp[r] != k) {
                raw_stamp[r] = k;
                raw_slot[r] = static_cast<std::int64_t>(raws.size());
                raws.push_back(r);
                raw_counts.push_back(0);
            }
            ++raw_counts[raw_slot[r]];
        }
        decs.clear();
        dec_counts.clear();
        for (std::size_t s = 0; s < raws.size(); ++s) {
            const std::int64_t d = decoded_of_raw[raws[s]];
            if (dec_stamp[d] != k) {
                dec_stamp[d] = k;
                dec_slot[d] = static_cast<std::int64_t>(decs.size());
                decs.push_back(d);
                dec_counts.push_back(raw_counts[s]);
            } else {
                dec_counts[dec_slot[d]] = raw_counts[s];
            }
        }
        double post0 = prior0, post1 = prior1;
        for (std::size_t s = 0; s < decs.size(); ++s) {
            const double c = static_cast<double>(dec_counts[s]);
            post0 += log0[decs[s]] * c;
            post1 += log1[decs[s]] * c;
        }
        cls[k] = post0 >= post1 ? 0 : 1;
    }
}

}  // namespace vemo::bias_pipelines
