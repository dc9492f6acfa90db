// Python side of the bias and concept-drift split kernels: inputs checked under the GIL, computed without it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include <cmath>

#include "vemo/np_out.hpp"
#include "vemo/trees_bias.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

void check_codes(const InArray<std::int64_t>& codes, std::int64_t lo, std::int64_t hi, const char* what) {
    for (std::size_t i = 0; i < codes.shape(0); ++i)
        if (codes.data()[i] < lo || codes.data()[i] >= hi) throw nb::value_error(what);
}

// One table's side of a column: full-length float values split at thresholds, or one code per node row.
trees::Side column_side(nb::handle values, nb::handle codes, std::int64_t n_total, std::int64_t n_rows,
                        std::int64_t n_candidates) {
    auto v = nb::cast<InArray<double>>(values);
    auto c = nb::cast<InArray<std::int64_t>>(codes);
    trees::Side side;
    if (c.shape(0) > 0 || v.shape(0) == 0) {
        if (static_cast<std::int64_t>(c.shape(0)) != n_rows) throw nb::value_error("codes need one per node row");
        check_codes(c, -1, n_candidates + 1, "split code out of range");
        side.codes = c.data();
    } else {
        if (static_cast<std::int64_t>(v.shape(0)) != n_total) throw nb::value_error("values need one per table row");
        side.values = v.data();
    }
    return side;
}

nb::tuple py_concept_drift_split_scores(InArray<std::int64_t> x_target, InArray<std::int64_t> x_feature,
                                        InArray<std::int64_t> y_target, InArray<std::int64_t> y_feature,
                                        std::int64_t n_target, std::int64_t n_feature, bool all_targets,
                                        bool all_features, int kind, InArray<std::int64_t> x_rows,
                                        InArray<std::int64_t> y_rows, nb::list x_values, nb::list x_codes,
                                        nb::list y_values, nb::list y_codes, nb::list thresholds,
                                        nb::list n_candidates, int n_threads) {
    const std::int64_t n_x_total = static_cast<std::int64_t>(x_target.shape(0));
    const std::int64_t n_y_total = static_cast<std::int64_t>(y_target.shape(0));
    if (static_cast<std::int64_t>(x_feature.shape(0)) != n_x_total ||
        static_cast<std::int64_t>(y_feature.shape(0)) != n_y_total)
        throw nb::value_error("target and feature classes need one code per table row");
    if (n_target < 1 || n_feature < 1 || kind < 0 || kind > 2) throw nb::value_error("bad class counts or kind");
    check_codes(x_target, 0, n_target, "target class out of range");
    check_codes(y_target, 0, n_target, "target class out of range");
    check_codes(x_feature, 0, n_feature, "feature class out of range");
    check_codes(y_feature, 0, n_feature, "feature class out of range");
    check_codes(x_rows, 0, n_x_total, "base row out of range");
    check_codes(y_rows, 0, n_y_total, "comparison row out of range");
    const std::int64_t n_x = static_cast<std::int64_t>(x_rows.shape(0)), n_y = static_cast<std::int64_t>(y_rows.shape(0));
    const std::size_t n = nb::len(n_candidates);
    if (nb::len(x_values) != n || nb::len(x_codes) != n || nb::len(y_values) != n || nb::len(y_codes) != n ||
        nb::len(thresholds) != n)
        throw nb::value_error("one entry per column is needed in every list");
    std::vector<trees::ColumnTask> tasks(n);
    std::int64_t n_out = 0;
    for (std::size_t t = 0; t < n; ++t) {
        auto& task = tasks[t];
        task.n_candidates = nb::cast<std::int64_t>(n_candidates[t]);
        if (task.n_candidates < 0) throw nb::value_error("candidate counts must not be negative");
        task.offset = n_out;
        n_out += task.n_candidates;
        task.x = column_side(x_values[t], x_codes[t], n_x_total, n_x, task.n_candidates);
        task.y = column_side(y_values[t], y_codes[t], n_y_total, n_y, task.n_candidates);
        if ((task.x.codes == nullptr) != (task.y.codes == nullptr))
            throw nb::value_error("both tables must give a column as values or both as codes");
        if (task.x.values) {
            auto th = nb::cast<InArray<double>>(thresholds[t]);
            if (static_cast<std::int64_t>(th.shape(0)) != task.n_candidates)
                throw nb::value_error("a threshold column needs one threshold per candidate");
            for (std::size_t i = 0; i < th.shape(0); ++i)
                if (std::isnan(th.data()[i]) || (i && th.data()[i - 1] >= th.data()[i]))
                    throw nb::value_error("thresholds must be numbers that increase");
            task.thresholds = th.data();
        }
    }
    trees_bias::DriftClasses classes;
    classes.x_target = x_target.data();
    classes.x_feature = x_feature.data();
    classes.y_target = y_target.data();
    classes.y_feature = y_feature.data();
    classes.n_target = n_target;
    classes.n_feature = n_feature;
    classes.all_targets = all_targets;
    classes.all_features = all_features;
    classes.kind = kind;
    std::int64_t *lhs, *rhs;
    double *left, *right;
    std::uint8_t *left_none, *right_none;
    auto o1 = new_array<std::int64_t>(n_out, &lhs);
    auto o2 = new_array<std::int64_t>(n_out, &rhs);
    auto o3 = new_array<double>(n_out, &left);
    auto o4 = new_array<double>(n_out, &right);
    auto o5 = new_array<std::uint8_t>(n_out, &left_none);
    auto o6 = new_array<std::uint8_t>(n_out, &right_none);
    {
        nb::gil_scoped_release release;
        trees_bias::concept_drift_split_scores(tasks, classes, x_rows.data(), n_x, y_rows.data(), n_y, n_threads, lhs,
                                               rhs, left, right, left_none, right_none);
    }
    return nb::make_tuple(o1, o2, o3, o4, o5, o6);
}

std::tuple<nb::object, nb::object> py_pearson_threshold_sides(InArray<double> split, InArray<double> cuts,
                                                               InArray<double> x, InArray<double> y,
                                                               InArray<std::int8_t> group) {
    const std::int64_t n = static_cast<std::int64_t>(split.shape(0)), k = static_cast<std::int64_t>(cuts.shape(0));
    if (static_cast<std::int64_t>(x.shape(0)) != n || static_cast<std::int64_t>(y.shape(0)) != n)
        throw nb::value_error("x and y need one value per row");
    for (std::int64_t i = 0; i < k; ++i)
        if (std::isnan(cuts.data()[i]) || (i && cuts.data()[i - 1] >= cuts.data()[i]))
            throw nb::value_error("cuts must be numbers that increase");
    const std::int8_t* groups = nullptr;
    if (group.shape(0) > 0) {
        if (static_cast<std::int64_t>(group.shape(0)) != n) throw nb::value_error("group needs one entry per row");
        for (std::int64_t i = 0; i < n; ++i)
            if (group.data()[i] < 0 || group.data()[i] > 2) throw nb::value_error("groups are 0, 1 or 2");
        groups = group.data();
    }
    std::int64_t* counts = nullptr;
    double* values = nullptr;
    nb::object counts_out = new_array<std::int64_t>(static_cast<std::size_t>(2 * k), &counts);
    nb::object values_out = new_array<double>(static_cast<std::size_t>(4 * k), &values);
    {
        nb::gil_scoped_release release;
        trees_bias::pearson_threshold_sides(split.data(), n, cuts.data(), k, x.data(), y.data(), groups, counts, values);
    }
    return {counts_out, values_out};
}

}  // namespace

void register_trees_bias(nb::module_& m) {
    m.def("concept_drift_split_scores", &py_concept_drift_split_scores, nb::arg("x_target"), nb::arg("x_feature"),
          nb::arg("y_target"), nb::arg("y_feature"), nb::arg("n_target"), nb::arg("n_feature"),
          nb::arg("all_targets"), nb::arg("all_features"), nb::arg("kind"), nb::arg("x_rows"), nb::arg("y_rows"),
          nb::arg("x_values"), nb::arg("x_codes"), nb::arg("y_values"), nb::arg("y_codes"), nb::arg("thresholds"),
          nb::arg("n_candidates"), nb::arg("n_threads") = 0,
          "Concept drift of both sides of every candidate split of a node's columns, from class counts.");
    m.def("pearson_threshold_sides", &py_pearson_threshold_sides, nb::arg("split"), nb::arg("cuts"), nb::arg("x"),
          nb::arg("y"), nb::arg("group"),
          "Row counts and Pearson's coefficients of both sides of every cut (whole side, or by group), in one sweep.");
}

}  // namespace vemo
