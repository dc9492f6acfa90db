// Python side of the issue-tree split kernels: inputs are checked under the GIL, computed without it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include <cmath>

#include "vemo/issue_trees.hpp"
#include "vemo/np_out.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

void check_length(std::size_t got, std::int64_t n, const char* what) {
    if (static_cast<std::int64_t>(got) != n) throw nb::value_error(what);
}

void check_codes(const InArray<std::int64_t>& codes, std::int64_t n_codes) {
    for (std::size_t i = 0; i < codes.shape(0); ++i)
        if (codes.data()[i] < -1 || codes.data()[i] >= n_codes) throw nb::value_error("category code out of range");
}

nb::object py_skew_sides(InArray<double> split, InArray<double> cuts, InArray<std::int8_t> group,
                         InArray<std::uint8_t> positive) {
    const std::int64_t n = static_cast<std::int64_t>(split.shape(0)), k = static_cast<std::int64_t>(cuts.shape(0));
    check_length(group.shape(0), n, "group must hold one entry per row");
    check_length(positive.shape(0), n, "positive must hold one entry per row");
    double* out = nullptr;
    nb::object result = new_array<double>(static_cast<std::size_t>(2 * k), &out);
    {
        nb::gil_scoped_release release;
        issue_trees::skew_sides(split.data(), n, cuts.data(), k, group.data(), positive.data(), out);
    }
    return result;
}

std::tuple<nb::object, nb::object, bool> py_measure_sides(InArray<double> split, InArray<double> cuts, int kind,
                                                          InArray<std::int64_t> a_codes, std::int64_t na_codes,
                                                          InArray<double> a_values, InArray<std::int64_t> b_codes,
                                                          std::int64_t nb_codes, InArray<double> b_values,
                                                          InArray<std::int8_t> group, int n_threads) {
    const std::int64_t n = static_cast<std::int64_t>(split.shape(0)), k = static_cast<std::int64_t>(cuts.shape(0));
    issue_trees::Pair pair;
    pair.kind = kind;
    if (kind == issue_trees::PEARSON) {
        check_length(a_values.shape(0), n, "a_values must hold one value per row");
        pair.a_values = a_values.data();
    } else if (kind == issue_trees::CRAMERSV || kind == issue_trees::RANKBISERIAL) {
        check_length(a_codes.shape(0), n, "a_codes must hold one code per row");
        check_codes(a_codes, na_codes);
        pair.a_codes = a_codes.data();
        pair.na_codes = na_codes;
    } else {
        throw nb::value_error("unknown measure kind");
    }
    if (kind == issue_trees::CRAMERSV) {
        check_length(b_codes.shape(0), n, "b_codes must hold one code per row");
        check_codes(b_codes, nb_codes);
        pair.b_codes = b_codes.data();
        pair.nb_codes = nb_codes;
    } else {
        check_length(b_values.shape(0), n, "b_values must hold one value per row");
        pair.b_values = b_values.data();
    }
    const std::int8_t* groups = nullptr;
    if (group.shape(0) > 0) {
        check_length(group.shape(0), n, "group must hold one entry per row");
        groups = group.data();
    }
    std::int64_t* counts = nullptr;
    double* values = nullptr;
    nb::object counts_out = new_array<std::int64_t>(static_cast<std::size_t>(2 * k), &counts);
    nb::object values_out = new_array<double>(static_cast<std::size_t>(4 * k), &values);
    bool overflow = false;
    {
        nb::gil_scoped_release release;
        issue_trees::measure_sides(split.data(), n, cuts.data(), k, pair, groups, counts, values, &overflow,
                                   n_threads);
    }
    return {counts_out, values_out, overflow};
}

}  // namespace

void register_issue_trees(nb::module_& m) {
    m.def("issue_skew_sides", &py_skew_sides, nb::arg("split"), nb::arg("cuts"), nb::arg("group"),
          nb::arg("positive"),
          "Skew of the <= and > side of every cut value (pairs per cut), from prefix counts over the sorted values.");
    m.def("issue_measure_sides", &py_measure_sides, nb::arg("split"), nb::arg("cuts"), nb::arg("kind"),
          nb::arg("a_codes"), nb::arg("na_codes"), nb::arg("a_values"), nb::arg("b_codes"), nb::arg("nb_codes"),
          nb::arg("b_values"), nb::arg("group"), nb::arg("n_threads") = 0,
          "Row counts and measure values of both sides of every cut (whole side, or privileged and unprivileged rows).");
}

}  // namespace vemo
