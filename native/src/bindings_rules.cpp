// Python bindings of the rule-mining statistics.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

#include "vemo/np_out.hpp"
#include "vemo/rules.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

using ColumnMajor = nb::ndarray<nb::numpy, const double, nb::ndim<2>, nb::f_contig, nb::device::cpu>;
using CodeMatrix = nb::ndarray<nb::numpy, const std::int64_t, nb::ndim<2>, nb::f_contig, nb::device::cpu>;
using Table = nb::ndarray<nb::numpy, const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

nb::object square(std::int64_t k, double** data) {
    nb::object flat = new_array<double>(static_cast<std::size_t>(k * k), data);
    return flat.attr("reshape")(k, k);
}

nb::object py_dense_ranks(InArray<double> a) {
    const std::int64_t n = static_cast<std::int64_t>(a.shape(0));
    if (n == 0) throw nb::index_error("no element to rank");
    double* out;
    nb::object res = new_array<double>(static_cast<std::size_t>(n), &out);
    {
        nb::gil_scoped_release release;
        dense_ranks(a.data(), n, out);
    }
    return res;
}

double py_pearson(InArray<double> x, InArray<double> y) {
    const std::int64_t n = static_cast<std::int64_t>(x.shape(0));
    if (n == 0) throw nb::value_error("empty vectors");
    if (static_cast<std::int64_t>(y.shape(0)) < n) throw nb::index_error("y is shorter than x");
    nb::gil_scoped_release release;
    return pearson_in_order(x.data(), y.data(), n);
}

nb::object py_spearman_matrix(ColumnMajor data, int n_threads) {
    const std::int64_t n = static_cast<std::int64_t>(data.shape(0));
    const std::int64_t k = static_cast<std::int64_t>(data.shape(1));
    if (k > 0 && n == 0) throw nb::index_error("no rows to rank");
    double* out;
    nb::object res = square(k, &out);
    {
        nb::gil_scoped_release release;
        spearman_matrix(data.data(), n, k, out, n_threads);
    }
    return res;
}

double py_kruskal_h(InArray<double> values, InArray<std::int64_t> group, std::int64_t n_groups) {
    const std::int64_t n = static_cast<std::int64_t>(values.shape(0));
    if (static_cast<std::int64_t>(group.shape(0)) != n) throw nb::value_error("values and groups differ in length");
    if (n == 0) throw nb::value_error("no values");
    for (std::int64_t i = 0; i < n; ++i)
        if (group.data()[i] < 0 || group.data()[i] >= n_groups) throw nb::value_error("group out of range");
    nb::gil_scoped_release release;
    return kruskal_h(values.data(), group.data(), n, n_groups);
}

double py_chi2_table(Table t) {
    nb::gil_scoped_release release;
    return chi2_table(t.data(), static_cast<std::int64_t>(t.shape(0)), static_cast<std::int64_t>(t.shape(1)));
}

double py_cramers_v_table(Table t) {
    nb::gil_scoped_release release;
    return cramers_v_table(t.data(), static_cast<std::int64_t>(t.shape(0)), static_cast<std::int64_t>(t.shape(1)));
}

nb::object py_cramers_v_pairs(CodeMatrix codes, InArray<std::int64_t> levels, int n_threads) {
    const std::int64_t n = static_cast<std::int64_t>(codes.shape(0));
    const std::int64_t c = static_cast<std::int64_t>(codes.shape(1));
    if (static_cast<std::int64_t>(levels.shape(0)) != c) throw nb::value_error("one level count per column");
    for (std::int64_t j = 0; j < c; ++j)
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t v = codes.data()[j * n + i];
            if (v < -1 || v >= levels.data()[j]) throw nb::value_error("code out of range");
        }
    double* out;
    nb::object res = square(c, &out);
    {
        nb::gil_scoped_release release;
        cramers_v_pairs(codes.data(), n, c, levels.data(), out, n_threads);
    }
    return res;
}

template <typename T, std::int64_t (*Count)(const T*, std::int64_t, std::int64_t)>
std::int64_t py_distinct_upto(InArray<T> v, std::int64_t cap) {
    nb::gil_scoped_release release;
    return Count(v.data(), static_cast<std::int64_t>(v.shape(0)), cap);
}

}  // namespace

void register_rules(nb::module_& m) {
    m.def("rules_dense_ranks", &py_dense_ranks, nb::arg("a").noconvert(),
          "Dense ranks 1, 2, ... of a float64 vector; each NaN takes its own rank above every number.");
    m.def("rules_pearson", &py_pearson, nb::arg("x").noconvert(), nb::arg("y").noconvert(),
          "Pearson's coefficient with sums in index order; 0.0 when the spread is 0.");
    m.def("rules_spearman_matrix", &py_spearman_matrix, nb::arg("data").noconvert(), nb::arg("n_threads") = 0,
          "k x k matrix of Pearson coefficients of the dense ranks of every pair of columns of a\n"
          "Fortran-ordered float64 rows x k array.");
    m.def("rules_kruskal_h", &py_kruskal_h, nb::arg("values").noconvert(), nb::arg("group").noconvert(),
          nb::arg("n_groups"),
          "Kruskal-Wallis H without tie correction over groups 0..n_groups-1; NaN for a NaN value or an empty group.");
    m.def("rules_chi2_table", &py_chi2_table, nb::arg("table").noconvert(),
          "Pearson's chi-square of a C-ordered float64 table, no continuity correction.");
    m.def("rules_cramers_v_table", &py_cramers_v_table, nb::arg("table").noconvert(),
          "Bias-corrected Cramer's V of a C-ordered float64 table.");
    m.def("rules_cramers_v_pairs", &py_cramers_v_pairs, nb::arg("codes").noconvert(), nb::arg("levels").noconvert(),
          nb::arg("n_threads") = 0,
          "c x c matrix of Cramer's V of every ordered column pair of a Fortran-ordered int64 code matrix\n"
          "(-1 missing, codes below levels[j]); NaN on the diagonal and for an empty table.");
    m.def("rules_distinct_upto_f64", &py_distinct_upto<double, distinct_upto_f64>, nb::arg("values").noconvert(),
          nb::arg("cap"), "Distinct values of a float64 vector, counted up to cap; all NaNs are one value.");
    m.def("rules_distinct_upto_i64", &py_distinct_upto<std::int64_t, distinct_upto_i64>, nb::arg("values").noconvert(),
          nb::arg("cap"), "Distinct values of an int64 vector, counted up to cap.");
}

}  // namespace vemo
