// Python side of the drift-scan kernels: inputs are checked under the GIL, computed without it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include "vemo/concept_drift.hpp"
#include "vemo/np_out.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

using Table = nb::ndarray<nb::numpy, const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

std::int64_t len(const InArray<double>& a) { return static_cast<std::int64_t>(a.shape(0)); }

void check_cuts(const InArray<double>& cuts) {
    const double* c = cuts.data();
    const std::size_t n = cuts.shape(0);
    if (n == 0) throw nb::value_error("at least one cut point is needed");
    for (std::size_t k = 0; k < n; ++k)
        if (c[k] != c[k] || (k + 1 < n && c[k] > c[k + 1]))
            throw nb::value_error("cut points must be numbers that do not decrease");
}

void check_codes(const InArray<std::int64_t>& codes, std::int64_t n_codes, const char* what) {
    const std::int64_t* c = codes.data();
    for (std::size_t i = 0; i < codes.shape(0); ++i)
        if (c[i] < -1 || c[i] >= n_codes) throw nb::value_error(what);
}

OutArray<std::int64_t> py_digitize_codes(InArray<double> values, InArray<double> cuts) {
    check_cuts(cuts);
    std::int64_t* codes;
    auto out = new_array<std::int64_t>(values.shape(0), &codes);
    {
        nb::gil_scoped_release release;
        digitize_codes(values.data(), len(values), cuts.data(), len(cuts), codes);
    }
    return out;
}

OutArray<std::int64_t> py_bin_counts(InArray<double> values, InArray<double> edges) {
    if (edges.shape(0) < 2) throw nb::value_error("at least two edges are needed");
    check_cuts(edges);
    std::int64_t* counts;
    auto out = new_array<std::int64_t>(edges.shape(0) - 1, &counts);
    {
        nb::gil_scoped_release release;
        bin_counts(values.data(), len(values), edges.data(), len(edges), counts);
    }
    return out;
}

OutArray<double> py_conditional_table(InArray<std::int64_t> target_codes, std::int64_t n_target,
                                      InArray<std::int64_t> feature_codes, std::int64_t n_feature) {
    if (n_target < 0 || n_feature < 0) throw nb::value_error("class counts must not be negative");
    if (feature_codes.shape(0) != target_codes.shape(0))
        throw nb::value_error("target and feature codes must have the same length");
    check_codes(target_codes, n_target, "target code out of range");
    check_codes(feature_codes, n_feature, "feature code out of range");
    double* table;
    auto out = new_array<double>(static_cast<std::size_t>(n_target * n_feature), &table);
    {
        nb::gil_scoped_release release;
        conditional_table(target_codes.data(), feature_codes.data(), static_cast<std::int64_t>(target_codes.shape(0)),
                          n_target, n_feature, table);
    }
    return out;
}

OutArray<double> py_conditional_table_binned(InArray<std::int64_t> target_codes, std::int64_t n_target,
                                             InArray<double> values, InArray<double> cuts) {
    if (n_target < 0) throw nb::value_error("class counts must not be negative");
    if (values.shape(0) != target_codes.shape(0))
        throw nb::value_error("target codes and values must have the same length");
    check_codes(target_codes, n_target, "target code out of range");
    check_cuts(cuts);
    double* table;
    auto out = new_array<double>(static_cast<std::size_t>(n_target) * cuts.shape(0), &table);
    {
        nb::gil_scoped_release release;
        conditional_table_binned(target_codes.data(), values.data(), len(values), n_target, cuts.data(), len(cuts),
                                 table);
    }
    return out;
}

std::tuple<OutArray<double>, OutArray<double>, OutArray<double>> py_class_distances(Table p, Table q) {
    if (p.shape(0) != q.shape(0) || p.shape(1) != q.shape(1)) throw nb::value_error("tables differ in shape");
    const std::int64_t rows = static_cast<std::int64_t>(p.shape(0)), cols = static_cast<std::int64_t>(p.shape(1));
    if (rows == 0) throw nb::value_error("Distribution can't be empty.");
    double *emd, *js, *kl;
    auto a = new_array<double>(static_cast<std::size_t>(cols), &emd);
    auto b = new_array<double>(static_cast<std::size_t>(cols), &js);
    auto c = new_array<double>(static_cast<std::size_t>(cols), &kl);
    {
        nb::gil_scoped_release release;
        class_distances(p.data(), q.data(), rows, cols, emd, js, kl);
    }
    return {a, b, c};
}

double py_wasserstein(InArray<double> u, InArray<double> v) {
    if (u.shape(0) == 0 || v.shape(0) == 0) throw nb::value_error("Distribution can't be empty.");
    nb::gil_scoped_release release;
    return wasserstein_1d(u.data(), len(u), v.data(), len(v));
}

template <double (*Measure)(const double*, const double*, std::int64_t)>
double py_paired(InArray<double> p, InArray<double> q) {
    if (p.shape(0) != q.shape(0)) throw nb::value_error("both distributions must have the same length");
    nb::gil_scoped_release release;
    return Measure(p.data(), q.data(), len(p));
}

double py_ks_statistic(InArray<double> a, InArray<double> b) {
    if (a.shape(0) == 0 || b.shape(0) == 0) throw nb::value_error("Data passed to ks_2samp must not be empty");
    nb::gil_scoped_release release;
    return ks_statistic(a.data(), len(a), b.data(), len(b));
}

double py_ks_statistic_counts(InArray<std::int64_t> count_a, InArray<std::int64_t> count_b) {
    if (count_a.shape(0) != count_b.shape(0)) throw nb::value_error("both count arrays must have the same length");
    std::int64_t n_a = 0, n_b = 0;
    for (std::size_t c = 0; c < count_a.shape(0); ++c) {
        if (count_a.data()[c] < 0 || count_b.data()[c] < 0) throw nb::value_error("counts must not be negative");
        n_a += count_a.data()[c];
        n_b += count_b.data()[c];
    }
    if (n_a == 0 || n_b == 0) throw nb::value_error("Data passed to ks_2samp must not be empty");
    nb::gil_scoped_release release;
    return ks_statistic_counts(count_a.data(), count_b.data(), static_cast<std::int64_t>(count_a.shape(0)));
}

}  // namespace

void register_concept_drift(nb::module_& m) {
    m.def("digitize_codes", &py_digitize_codes, nb::arg("values"), nb::arg("cuts"),
          "numpy.digitize(values, cuts) - 1 for ascending cut points; NaN gives -1.");
    m.def("bin_counts", &py_bin_counts, nb::arg("values"), nb::arg("edges"),
          "Counts of numpy.histogram(values, edges), found arithmetically for near-uniform edges.");
    m.def("conditional_table", &py_conditional_table, nb::arg("target_codes"), nb::arg("n_target"),
          nb::arg("feature_codes"), nb::arg("n_feature"),
          "Flat T x F table of P(target class | feature class) from class codes (-1: left out).");
    m.def("conditional_table_binned", &py_conditional_table_binned, nb::arg("target_codes"), nb::arg("n_target"),
          nb::arg("values"), nb::arg("cuts"),
          "The same with the feature classes digitized from values against ascending cut points.");
    m.def("class_distances", &py_class_distances, nb::arg("p"), nb::arg("q"),
          "(wasserstein, jensen-shannon, kl) of every column of two tables of the same shape.");
    m.def("wasserstein_distance", &py_wasserstein, nb::arg("u"), nb::arg("v"),
          "scipy.stats.wasserstein_distance of two samples.");
    m.def("jensen_shannon_distance", &py_paired<jensen_shannon_1d>, nb::arg("p"), nb::arg("q"),
          "scipy.spatial.distance.jensenshannon(p, q).");
    m.def("kl_divergence", &py_paired<kl_divergence_1d>, nb::arg("p"), nb::arg("q"), "scipy.stats.entropy(p, q).");
    m.def("ks_statistic", &py_ks_statistic, nb::arg("a"), nb::arg("b"),
          "Two-sided statistic of scipy.stats.ks_2samp(a, b); NaN when a sample holds NaN.");
    m.def("ks_statistic_counts", &py_ks_statistic_counts, nb::arg("count_a"), nb::arg("count_b"),
          "The same from counts per class, classes in ascending order of value.");
}

}  // namespace vemo
