#include "vemo/relations.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>

#include "vemo/parallel.hpp"

namespace vemo {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// d <= i, exactly (Python compares a float with an int without rounding the int).
bool le_double_int(double d, std::int64_t i) {
    if (std::isnan(d)) return false;
    if (d < -kTwo63) return true;
    if (d >= kTwo63) return false;
    return static_cast<std::int64_t>(std::ceil(d)) <= i;
}

// i <= d, exactly.
bool le_int_double(std::int64_t i, double d) {
    if (std::isnan(d)) return false;
    if (d >= kTwo63) return true;
    if (d < -kTwo63) return false;
    return i <= static_cast<std::int64_t>(std::floor(d));
}

// A running product that remembers when it left int64.
struct Product {
    std::int64_t value;
    bool over;
};

Product times(Product a, std::int64_t b) {
    if (b == 0 || (!a.over && a.value == 0)) return {0, false};
    if (a.over) return a;
    std::int64_t out;
    if (__builtin_mul_overflow(a.value, b, &out)) return {0, true};
    return {out, false};
}

struct Search {
    const std::int64_t* counts;
    std::int64_t n;
    std::int64_t width;
    std::int64_t rows;
    double margin;

    void keep(const std::vector<std::int64_t>& idx, std::int64_t k, Product p, GroupingMatches& out) const {
        double x;
        if (p.over) {
            std::vector<std::uint64_t> factors(static_cast<std::size_t>(k));
            for (std::int64_t j = 0; j < k; ++j) factors[j] = static_cast<std::uint64_t>(counts[idx[j]]);
            x = product_to_double(factors);
        } else {
            x = static_cast<double>(p.value);
        }
        if (!similar_count(x, rows, margin)) return;
        for (std::int64_t j = 0; j < width; ++j) out.columns.push_back(j < k ? idx[j] : -1);
        out.products.push_back(p.over ? -1 : p.value);
    }

    // The combinations of size k whose first column is `first`, in lexicographic order.
    void run(std::int64_t k, std::int64_t first, GroupingMatches& out) const {
        std::vector<std::int64_t> idx(static_cast<std::size_t>(k));
        std::vector<Product> prefix(static_cast<std::size_t>(k));
        idx[0] = first;
        prefix[0] = {counts[first], false};
        if (k == 1) {
            keep(idx, k, prefix[0], out);
            return;
        }
        std::int64_t depth = 1;
        idx[1] = first;
        while (depth >= 1) {
            // position `depth` can hold at most n - k + depth, leaving room for the positions after it
            if (++idx[depth] > n - k + depth) {
                --depth;
                continue;
            }
            prefix[depth] = times(prefix[depth - 1], counts[idx[depth]]);
            if (depth == k - 1) {
                keep(idx, k, prefix[depth], out);
            } else {
                ++depth;
                idx[depth] = idx[depth - 1];
            }
        }
    }
};

}  // namespace

bool similar_count(double x, std::int64_t y, double margin) {
    const double ax = std::fabs(x);
    const double delta = ax - margin * ax;
    if (!le_double_int(x - delta, y)) return false;
    return le_int_double(y, x + delta);
}

double product_to_double(const std::vector<std::uint64_t>& factors) {
    std::vector<std::uint64_t> limbs{1};  // little-endian
    for (std::uint64_t f : factors) {
        if (f == 0) return 0.0;
        unsigned __int128 carry = 0;
        for (auto& limb : limbs) {
            const unsigned __int128 t = static_cast<unsigned __int128>(limb) * f + carry;
            limb = static_cast<std::uint64_t>(t);
            carry = t >> 64;
        }
        if (carry) limbs.push_back(static_cast<std::uint64_t>(carry));
    }
    const std::size_t top = limbs.size() - 1;
    if (top == 0) return static_cast<double>(limbs[0]);
    // The leading 64 bits, and whether anything below them is non-zero.
    const int lz = std::countl_zero(limbs[top]);
    std::uint64_t hi = limbs[top] << lz;
    bool sticky = false;
    if (lz) {
        hi |= limbs[top - 1] >> (64 - lz);
        sticky = (limbs[top - 1] << lz) != 0;
    } else {
        sticky = limbs[top - 1] != 0;
    }
    for (std::size_t j = 0; j + 1 < top; ++j) sticky = sticky || limbs[j] != 0;
    int exponent = static_cast<int>(top * 64) - lz + 11;  // hi holds the leading 64 bits
    std::uint64_t mant = hi >> 11;
    const std::uint64_t low = hi & 0x7FF;
    if (low > 0x400 || (low == 0x400 && (sticky || (mant & 1)))) {
        if (++mant == (std::uint64_t{1} << 53)) {
            mant >>= 1;
            ++exponent;
        }
    }
    const double x = std::ldexp(static_cast<double>(mant), exponent);
    if (std::isinf(x)) throw std::overflow_error("int too large to convert to float");
    return x;
}

GroupingMatches grouping_matches(const std::int64_t* counts, std::int64_t n, std::int64_t max_depth,
                                 std::int64_t rows, double margin, int n_threads) {
    GroupingMatches result;
    const std::int64_t depth = std::min(std::max<std::int64_t>(max_depth, 0), n);
    result.width = depth;
    if (depth == 0) return result;
    // One task per (size, first column), in the order their combinations come out of itertools.
    std::vector<std::pair<std::int64_t, std::int64_t>> tasks;
    for (std::int64_t k = 1; k <= depth; ++k)
        for (std::int64_t first = 0; first <= n - k; ++first) tasks.emplace_back(k, first);
    std::vector<GroupingMatches> parts(tasks.size());
    const Search search{counts, n, depth, rows, margin};
    parallel_each(static_cast<std::int64_t>(tasks.size()), thread_count(n_threads), 1,
                  [&](int, std::int64_t t) { search.run(tasks[t].first, tasks[t].second, parts[t]); });
    std::size_t total = 0;
    for (const auto& part : parts) total += part.products.size();
    result.products.reserve(total);
    result.columns.reserve(total * static_cast<std::size_t>(depth));
    for (const auto& part : parts) {
        result.products.insert(result.products.end(), part.products.begin(), part.products.end());
        result.columns.insert(result.columns.end(), part.columns.begin(), part.columns.end());
    }
    return result;
}

}  // namespace vemo
