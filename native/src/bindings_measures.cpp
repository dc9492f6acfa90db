// Python side of the measure kernels: inputs are checked under the GIL, computed without it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "vemo/measures.hpp"
#include "vemo/np_out.hpp"
#include "vemo/parallel.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

void check_len(std::size_t got, std::size_t want, const char* what) {
    if (got != want) throw nb::value_error(what);
}

// CSR segments over a sample of n rows; an empty indptr means one segment, the whole sample.
// Returns the number of segments, or -1 for the whole-sample form.
std::int64_t make_segments(const InArray<std::int64_t>& indptr, const InArray<std::int64_t>& rows,
                           std::int64_t n, Segments& seg) {
    seg.n_rows = n;
    if (indptr.shape(0) == 0) {
        if (rows.shape(0) != 0) throw nb::value_error("rows given without indptr");
        return -1;
    }
    const std::int64_t* p = indptr.data();
    const std::int64_t k = static_cast<std::int64_t>(indptr.shape(0)) - 1;
    if (p[0] != 0 || p[k] != static_cast<std::int64_t>(rows.shape(0)))
        throw nb::value_error("indptr must run from 0 to the number of rows");
    for (std::int64_t s = 0; s < k; ++s)
        if (p[s] > p[s + 1]) throw nb::value_error("indptr must not decrease");
    const std::int64_t* r = rows.data();
    for (std::size_t i = 0; i < rows.shape(0); ++i)
        if (r[i] < 0 || r[i] >= n) throw nb::index_error("row position out of range");
    seg.indptr = p;
    seg.rows = r;
    return k;
}

void check_codes(const InArray<std::int64_t>& codes, std::int64_t n_codes, std::int64_t lowest) {
    const std::int64_t* c = codes.data();
    for (std::size_t i = 0; i < codes.shape(0); ++i)
        if (c[i] < lowest || c[i] >= n_codes) throw nb::value_error("category code out of range");
}

// Category codes of one or more arrays sharing a code space. Kernels size per-worker tables by the
// number of codes, so codes far apart (a large space over few rows) are renumbered 0, 1, ... in
// code order, negative (missing) codes kept: memory then follows the rows, not the code values.
class CodeSpace {
public:
    CodeSpace(std::initializer_list<const InArray<std::int64_t>*> arrays, std::int64_t n_codes) : n_codes_(n_codes) {
        std::size_t total = 0;
        for (auto* a : arrays) {
            data_.push_back(a->data());
            total += a->shape(0);
        }
        if (n_codes <= static_cast<std::int64_t>(total)) return;
        std::vector<std::int64_t> distinct;
        distinct.reserve(total);
        for (auto* a : arrays)
            for (std::size_t i = 0; i < a->shape(0); ++i)
                if (a->data()[i] >= 0) distinct.push_back(a->data()[i]);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        owned_.reserve(data_.size());
        for (auto* a : arrays) {
            std::vector<std::int64_t> codes(a->shape(0));
            for (std::size_t i = 0; i < codes.size(); ++i) {
                const std::int64_t c = a->data()[i];
                codes[i] = c < 0 ? c : std::lower_bound(distinct.begin(), distinct.end(), c) - distinct.begin();
            }
            owned_.push_back(std::move(codes));
        }
        for (std::size_t j = 0; j < owned_.size(); ++j) data_[j] = owned_[j].data();
        n_codes_ = static_cast<std::int64_t>(distinct.size());
    }
    const std::int64_t* data(std::size_t j) const { return data_[j]; }
    std::int64_t n_codes() const { return n_codes_; }

private:
    std::vector<const std::int64_t*> data_;
    std::vector<std::vector<std::int64_t>> owned_;
    std::int64_t n_codes_;
};

OutArray<std::int64_t> py_histogram_counts(InArray<double> values, InArray<double> edges) {
    const std::size_t n_edges = edges.shape(0);
    if (n_edges < 2) throw nb::value_error("at least two edges are needed");
    const double* e = edges.data();
    for (std::size_t k = 0; k < n_edges; ++k)
        if (e[k] != e[k] || (k + 1 < n_edges && e[k] > e[k + 1]))
            throw nb::value_error("edges must be numbers that do not decrease");
    std::int64_t* counts;
    auto out = new_array<std::int64_t>(n_edges - 1, &counts);
    {
        nb::gil_scoped_release release;
        histogram_counts(values.data(), static_cast<std::int64_t>(values.shape(0)), e,
                         static_cast<std::int64_t>(n_edges), counts);
    }
    return out;
}

// Category codes in order of first appearance; floats compare by value (one NaN, 0.0 == -0.0).
std::tuple<OutArray<std::int64_t>, std::int64_t> codes_of_keys(std::vector<std::uint64_t>& keys) {
    std::int64_t* codes;
    auto out = new_array<std::int64_t>(keys.size(), &codes);
    std::int64_t distinct;
    {
        nb::gil_scoped_release release;
        distinct = first_appearance_codes(keys.data(), static_cast<std::int64_t>(keys.size()), codes);
    }
    return {out, distinct};
}

std::tuple<OutArray<std::int64_t>, std::int64_t> py_category_codes_f64(InArray<double> values) {
    const std::size_t n = values.shape(0);
    std::vector<std::uint64_t> keys(n);
    {
        nb::gil_scoped_release release;
        const double* v = values.data();
        for (std::size_t i = 0; i < n; ++i) {
            double x = v[i];
            if (x != x) x = std::numeric_limits<double>::quiet_NaN();
            if (x == 0) x = 0.0;
            std::memcpy(&keys[i], &x, sizeof x);
        }
    }
    return codes_of_keys(keys);
}

std::tuple<OutArray<std::int64_t>, std::int64_t> py_category_codes_i64(InArray<std::int64_t> values) {
    const std::size_t n = values.shape(0);
    std::int64_t* codes;
    auto out = new_array<std::int64_t>(n, &codes);
    std::int64_t distinct;
    {
        nb::gil_scoped_release release;
        distinct = first_appearance_codes_i64(values.data(), static_cast<std::int64_t>(n), codes);
    }
    return {out, distinct};
}

std::tuple<OutArray<std::int64_t>, OutArray<std::int64_t>> py_split_counts(InArray<std::int64_t> codes,
                                                                             std::int64_t n_codes,
                                                                             std::int64_t n_expected) {
    const std::int64_t n = static_cast<std::int64_t>(codes.shape(0));
    if (n_expected < 0 || n_expected > n) throw nb::value_error("n_expected out of range");
    check_codes(codes, n_codes, 0);
    std::int64_t *ce, *cn;
    auto a = new_array<std::int64_t>(static_cast<std::size_t>(n_codes), &ce);
    auto b = new_array<std::int64_t>(static_cast<std::size_t>(n_codes), &cn);
    {
        nb::gil_scoped_release release;
        std::fill(ce, ce + n_codes, 0);
        std::fill(cn, cn + n_codes, 0);
        const std::int64_t* c = codes.data();
        for (std::int64_t i = 0; i < n_expected; ++i) ++ce[c[i]];
        for (std::int64_t i = n_expected; i < n; ++i) ++cn[c[i]];
    }
    return {a, b};
}

std::int64_t paired_segments(const InArray<std::int64_t>& e_indptr, const InArray<std::int64_t>& e_rows,
                             std::int64_t n_e, const InArray<std::int64_t>& n_indptr,
                             const InArray<std::int64_t>& n_rows, std::int64_t n_n, Segments& es, Segments& ns) {
    std::int64_t k = make_segments(n_indptr, n_rows, n_n, ns);
    if (k < 0) throw nb::value_error("the new sample needs segments");
    std::int64_t ke = make_segments(e_indptr, e_rows, n_e, es);
    if (ke >= 0 && ke != k) throw nb::value_error("both samples need the same number of segments");
    return k;
}

std::tuple<OutArray<double>, OutArray<std::int8_t>> py_psi_numeric_batch(
    InArray<double> expected, InArray<std::int64_t> e_indptr, InArray<std::int64_t> e_rows, InArray<double> fresh,
    InArray<std::int64_t> n_indptr, InArray<std::int64_t> n_rows, std::int64_t number_of_bins, int mode,
    InArray<double> breakpoints, int n_threads) {
    Segments es, ns;
    const std::int64_t k = paired_segments(e_indptr, e_rows, static_cast<std::int64_t>(expected.shape(0)), n_indptr,
                                           n_rows, static_cast<std::int64_t>(fresh.shape(0)), es, ns);
    if (mode < BIN_WIDTH || mode > BIN_BREAKPOINTS) throw nb::value_error("unknown binning mode");
    double* values;
    std::int8_t* status;
    auto v = new_array<double>(static_cast<std::size_t>(k), &values);
    auto st = new_array<std::int8_t>(static_cast<std::size_t>(k), &status);
    {
        nb::gil_scoped_release release;
        psi_numeric_batch(expected.data(), es, fresh.data(), ns, k, number_of_bins, mode, breakpoints.data(),
                          static_cast<std::int64_t>(breakpoints.shape(0)), values, status, thread_count(n_threads));
    }
    return {v, st};
}

std::tuple<OutArray<double>, OutArray<std::int8_t>> py_psi_categorical_batch(
    InArray<std::int64_t> expected, InArray<std::int64_t> e_indptr, InArray<std::int64_t> e_rows,
    InArray<std::int64_t> fresh, InArray<std::int64_t> n_indptr, InArray<std::int64_t> n_rows, std::int64_t n_codes,
    int n_threads) {
    Segments es, ns;
    const std::int64_t k = paired_segments(e_indptr, e_rows, static_cast<std::int64_t>(expected.shape(0)), n_indptr,
                                           n_rows, static_cast<std::int64_t>(fresh.shape(0)), es, ns);
    check_codes(expected, n_codes, 0);
    check_codes(fresh, n_codes, 0);
    double* values;
    std::int8_t* status;
    auto v = new_array<double>(static_cast<std::size_t>(k), &values);
    auto st = new_array<std::int8_t>(static_cast<std::size_t>(k), &status);
    {
        nb::gil_scoped_release release;
        const CodeSpace codes({&expected, &fresh}, n_codes);
        psi_categorical_batch(codes.data(0), es, codes.data(1), ns, codes.n_codes(), k, values, status,
                              thread_count(n_threads));
    }
    return {v, st};
}

std::int64_t single_or_segments(const InArray<std::int64_t>& indptr, const InArray<std::int64_t>& rows,
                                std::int64_t n, Segments& seg) {
    const std::int64_t k = make_segments(indptr, rows, n, seg);
    return k < 0 ? 1 : k;
}

std::tuple<OutArray<double>, OutArray<std::int8_t>> py_pearson_batch(InArray<double> x, InArray<double> y,
                                                                     InArray<std::int64_t> indptr,
                                                                     InArray<std::int64_t> rows, int n_threads) {
    check_len(y.shape(0), x.shape(0), "x and y must have the same length");
    Segments seg;
    const std::int64_t k = single_or_segments(indptr, rows, static_cast<std::int64_t>(x.shape(0)), seg);
    double* out;
    std::int8_t* overflow;
    auto a = new_array<double>(static_cast<std::size_t>(k), &out);
    auto b = new_array<std::int8_t>(static_cast<std::size_t>(k), &overflow);
    {
        nb::gil_scoped_release release;
        pearson_batch(x.data(), y.data(), seg, k, out, overflow, thread_count(n_threads));
    }
    return {a, b};
}

OutArray<double> py_cramersv_batch(InArray<std::int64_t> cx, std::int64_t nx, InArray<std::int64_t> cy,
                                   std::int64_t ny, InArray<std::int64_t> indptr, InArray<std::int64_t> rows,
                                   int n_threads) {
    check_len(cy.shape(0), cx.shape(0), "x and y must have the same length");
    check_codes(cx, nx, -1);
    check_codes(cy, ny, -1);
    Segments seg;
    const std::int64_t k = single_or_segments(indptr, rows, static_cast<std::int64_t>(cx.shape(0)), seg);
    double* out;
    auto a = new_array<double>(static_cast<std::size_t>(k), &out);
    {
        nb::gil_scoped_release release;
        const CodeSpace x({&cx}, nx), y({&cy}, ny);
        cramersv_batch(x.data(0), x.n_codes(), y.data(0), y.n_codes(), seg, k, out, thread_count(n_threads));
    }
    return a;
}

template <void (*Kernel)(const std::int64_t*, std::int64_t, const double*, const Segments&, std::int64_t, double*,
                         int)>
OutArray<double> py_grouped_batch(InArray<std::int64_t> cx, std::int64_t n_codes, InArray<double> y,
                                  InArray<std::int64_t> indptr, InArray<std::int64_t> rows, int n_threads) {
    check_len(y.shape(0), cx.shape(0), "x and y must have the same length");
    check_codes(cx, n_codes, -1);
    Segments seg;
    const std::int64_t k = single_or_segments(indptr, rows, static_cast<std::int64_t>(cx.shape(0)), seg);
    double* out;
    auto a = new_array<double>(static_cast<std::size_t>(k), &out);
    {
        nb::gil_scoped_release release;
        const CodeSpace x({&cx}, n_codes);
        Kernel(x.data(0), x.n_codes(), y.data(), seg, k, out, thread_count(n_threads));
    }
    return a;
}

OutArray<double> py_natural_log(InArray<double> values) {
    const std::size_t n = values.shape(0);
    double* out;
    auto a = new_array<double>(n, &out);
    {
        nb::gil_scoped_release release;
        natural_log(values.data(), static_cast<std::int64_t>(n), out);
    }
    return a;
}

}  // namespace

void register_measures(nb::module_& m) {
    m.def("natural_log", &py_natural_log, nb::arg("values"),
          "Natural logarithm of each value through the C library (math.log's function), the same on\n"
          "every CPU that runs this build; 0 gives -inf, a negative value or NaN gives NaN.");
    m.def("histogram_counts", &py_histogram_counts, nb::arg("values"), nb::arg("edges"),
          "Counts of numpy.histogram(values, edges): edges must not decrease; the last bin is closed.");
    m.def("category_codes_f64", &py_category_codes_f64, nb::arg("values"),
          "(codes, n_distinct) in order of first appearance; NaNs form one category, 0.0 == -0.0.");
    m.def("category_codes_i64", &py_category_codes_i64, nb::arg("values"),
          "(codes, n_distinct) in order of first appearance.");
    m.def("split_counts", &py_split_counts, nb::arg("codes"), nb::arg("n_codes"), nb::arg("n_expected"),
          "Per code: occurrences among the first n_expected codes, and among the rest.");
    m.def("psi_numeric_batch", &py_psi_numeric_batch, nb::arg("expected"), nb::arg("expected_indptr"),
          nb::arg("expected_rows"), nb::arg("new"), nb::arg("new_indptr"), nb::arg("new_rows"),
          nb::arg("number_of_bins"), nb::arg("mode"), nb::arg("breakpoints"), nb::arg("n_threads") = 0,
          "(psi, status) per segment; status 0 value, 1 an empty side, 2 compute in Python.\n"
          "mode 0 equal width, 1 quantiles, 2 percentage grid, 3 breakpoints; number_of_bins <= 0: Sturges.");
    m.def("psi_categorical_batch", &py_psi_categorical_batch, nb::arg("expected"), nb::arg("expected_indptr"),
          nb::arg("expected_rows"), nb::arg("new"), nb::arg("new_indptr"), nb::arg("new_rows"), nb::arg("n_codes"),
          nb::arg("n_threads") = 0, "(psi, status) per segment over category codes of both samples.");
    m.def("pearson_batch", &py_pearson_batch, nb::arg("x"), nb::arg("y"), nb::arg("indptr"), nb::arg("rows"),
          nb::arg("n_threads") = 0,
          "(r, overflow) per segment: numpy.corrcoef(x, y)[0, 1], NaN below two rows; overflow 1 where finite\n"
          "values gave sums beyond the largest double (r NaN: compute that one with numpy).");
    m.def("cramersv_batch", &py_cramersv_batch, nb::arg("codes_x"), nb::arg("n_x"), nb::arg("codes_y"),
          nb::arg("n_y"), nb::arg("indptr"), nb::arg("rows"), nb::arg("n_threads") = 0,
          "Cramér's V per segment from category codes (-1 missing).");
    m.def("rankbiserial_batch", &py_grouped_batch<rankbiserial_batch>, nb::arg("codes_x"), nb::arg("n_x"),
          nb::arg("y"), nb::arg("indptr"), nb::arg("rows"), nb::arg("n_threads") = 0,
          "Largest-magnitude pairwise rank-biserial correlation per segment.");
    m.def("epsilon_square_batch", &py_grouped_batch<epsilon_square_batch>, nb::arg("codes_x"), nb::arg("n_x"),
          nb::arg("y"), nb::arg("indptr"), nb::arg("rows"), nb::arg("n_threads") = 0,
          "Epsilon squared of the Kruskal-Wallis H per segment.");
}

}  // namespace vemo
