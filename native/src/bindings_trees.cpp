// Python side of the split-scoring kernels: inputs are checked under the GIL, computed without it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "vemo/measures.hpp"
#include "vemo/np_out.hpp"
#include "vemo/trees.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

using Counters = nb::ndarray<nb::numpy, const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

void check_rows(const InArray<std::int64_t>& rows, std::int64_t n_total, const char* what) {
    const std::int64_t* r = rows.data();
    for (std::size_t i = 0; i < rows.shape(0); ++i)
        if (r[i] < 0 || r[i] >= n_total) throw nb::value_error(what);
}

// One table's side of a column: values (full length) or codes (one per node row).
trees::Side side_of(nb::handle values, nb::handle codes, bool by_codes, std::int64_t n_total, std::int64_t n_rows,
                    std::int64_t n_candidates) {
    trees::Side side;
    if (by_codes) {
        auto c = nb::cast<InArray<std::int64_t>>(codes);
        if (static_cast<std::int64_t>(c.shape(0)) != n_rows)
            throw nb::value_error("a column's codes must hold one code per node row");
        for (std::size_t i = 0; i < c.shape(0); ++i)
            if (c.data()[i] < -1 || c.data()[i] > n_candidates) throw nb::value_error("code out of range");
        side.codes = c.data();
    } else {
        auto v = nb::cast<InArray<double>>(values);
        if (static_cast<std::int64_t>(v.shape(0)) != n_total)
            throw nb::value_error("a column's values must hold one value per table row");
        side.values = v.data();
    }
    return side;
}

std::vector<trees::ColumnTask> tasks_of(nb::list x_values, nb::list x_codes, nb::list y_values, nb::list y_codes,
                                        nb::list thresholds, nb::list n_candidates, std::int64_t n_x_total,
                                        std::int64_t n_x_rows, std::int64_t n_y_total, std::int64_t n_y_rows,
                                        bool two_tables, std::int64_t& n_out) {
    const std::size_t n = nb::len(n_candidates);
    if (nb::len(x_values) != n || nb::len(x_codes) != n || nb::len(thresholds) != n ||
        (two_tables && (nb::len(y_values) != n || nb::len(y_codes) != n)))
        throw nb::value_error("one entry per column is needed in every list");
    std::vector<trees::ColumnTask> tasks(n);
    n_out = 0;
    for (std::size_t t = 0; t < n; ++t) {
        auto& task = tasks[t];
        task.n_candidates = nb::cast<std::int64_t>(n_candidates[t]);
        if (task.n_candidates < 0) throw nb::value_error("candidate counts must not be negative");
        task.offset = n_out;
        n_out += task.n_candidates;
        // a table without rows gives empty values and empty codes alike: the other arrays tell the kind
        auto th = nb::cast<InArray<double>>(thresholds[t]);
        auto filled = [](nb::handle a) { return nb::len(a) > 0; };
        const bool has_values = filled(x_values[t]) || (two_tables && filled(y_values[t]));
        const bool has_codes = filled(x_codes[t]) || (two_tables && filled(y_codes[t]));
        const bool by_codes = has_codes || (!has_values && th.shape(0) == 0);
        if (by_codes && has_values)
            throw nb::value_error("both tables must give a column as values or both as codes");
        task.x = side_of(x_values[t], x_codes[t], by_codes, n_x_total, n_x_rows, task.n_candidates);
        if (two_tables) task.y = side_of(y_values[t], y_codes[t], by_codes, n_y_total, n_y_rows, task.n_candidates);
        if (!by_codes) {
            if (static_cast<std::int64_t>(th.shape(0)) != task.n_candidates)
                throw nb::value_error("a threshold column needs one threshold per candidate");
            for (std::size_t i = 0; i < th.shape(0); ++i)
                if (std::isnan(th.data()[i]) || (i && th.data()[i - 1] >= th.data()[i]))
                    throw nb::value_error("thresholds must be numbers that increase");
            task.thresholds = th.data();
        }
    }
    return tasks;
}

std::tuple<nb::object, nb::object, nb::object, nb::object> py_metric_split_scores(
    InArray<std::int64_t> rows, Counters counters, int mode, nb::list values, nb::list codes, nb::list thresholds,
    nb::list n_candidates, int n_threads) {
    const std::int64_t n_total = static_cast<std::int64_t>(counters.shape(0));
    const int k = static_cast<int>(counters.shape(1));
    if (!((mode == 0 && k == 2) || (mode == 1 && k == 4)))
        throw nb::value_error("mode 0 needs 2 counters per row, mode 1 needs 4");
    check_rows(rows, n_total, "row position out of range");
    const std::int64_t n_rows = static_cast<std::int64_t>(rows.shape(0));
    std::int64_t n_out = 0;
    auto tasks = tasks_of(values, codes, nb::list(), nb::list(), thresholds, n_candidates, n_total, n_rows, 0, 0,
                          false, n_out);
    std::int64_t *lhs, *rhs;
    double *left, *right;
    auto o1 = new_array<std::int64_t>(n_out, &lhs);
    auto o2 = new_array<std::int64_t>(n_out, &rhs);
    auto o3 = new_array<double>(n_out, &left);
    auto o4 = new_array<double>(n_out, &right);
    {
        nb::gil_scoped_release release;
        trees::metric_split_scores(tasks, rows.data(), n_rows, counters.data(), k, mode, n_threads, lhs, rhs, left,
                                   right);
    }
    return {o1, o2, o3, o4};
}

// Both sides' base-row counts, scores and no-score flags of every candidate of the drift kernels.
struct DriftOutputs {
    std::int64_t *lhs, *rhs;
    double *left, *right;
    std::uint8_t *left_none, *right_none;
    nb::object o1, o2, o3, o4, o5, o6;

    explicit DriftOutputs(std::int64_t n)
        : o1(new_array<std::int64_t>(n, &lhs)), o2(new_array<std::int64_t>(n, &rhs)), o3(new_array<double>(n, &left)),
          o4(new_array<double>(n, &right)), o5(new_array<std::uint8_t>(n, &left_none)),
          o6(new_array<std::uint8_t>(n, &right_none)) {}

    nb::tuple tuple() const { return nb::make_tuple(o1, o2, o3, o4, o5, o6); }
};

// The two-table kernels' common part: node rows and columns checked, outputs made, the kernel run
// without the GIL.
template <class Kernel>
nb::tuple drift_scores(const InArray<std::int64_t>& x_rows, const InArray<std::int64_t>& y_rows, std::int64_t n_x_total,
                       std::int64_t n_y_total, nb::list x_values, nb::list x_codes, nb::list y_values,
                       nb::list y_codes, nb::list thresholds, nb::list n_candidates, Kernel&& kernel) {
    check_rows(x_rows, n_x_total, "base row position out of range");
    check_rows(y_rows, n_y_total, "comparison row position out of range");
    const std::int64_t n_x = static_cast<std::int64_t>(x_rows.shape(0)), n_y = static_cast<std::int64_t>(y_rows.shape(0));
    std::int64_t n_out = 0;
    auto tasks = tasks_of(x_values, x_codes, y_values, y_codes, thresholds, n_candidates, n_x_total, n_x, n_y_total,
                          n_y, true, n_out);
    DriftOutputs out(n_out);
    {
        nb::gil_scoped_release release;
        kernel(tasks, n_x, n_y, out);
    }
    return out.tuple();
}

// A table's score order: every row once, scores not descending, ties by row. Checked without the
// GIL (it reads the whole table at every node, and a second tree grows meanwhile); what is wrong,
// or nullptr.
const char* score_order_fault(const InArray<std::int64_t>& order, const InArray<double>& scores) {
    const std::size_t n = scores.shape(0);
    if (order.shape(0) != n) return " order must list every row once";
    nb::gil_scoped_release release;
    std::vector<std::uint8_t> seen(n, 0);
    const std::int64_t* o = order.data();
    const double* v = scores.data();
    for (std::size_t p = 0; p < n; ++p) {
        if (o[p] < 0 || o[p] >= static_cast<std::int64_t>(n) || seen[o[p]]++) return " order must list every row once";
        if (p && (v[o[p - 1]] > v[o[p]] || (v[o[p - 1]] == v[o[p]] && o[p - 1] > o[p])))
            return " order must follow the scores, ties by row";
    }
    return nullptr;
}

void check_score_order(const InArray<std::int64_t>& order, const InArray<double>& scores, const char* table) {
    if (const char* fault = score_order_fault(order, scores)) throw nb::value_error((std::string(table) + fault).c_str());
}

nb::tuple py_psi_split_scores(InArray<double> base_scores, InArray<std::int64_t> x_rows,
                              InArray<double> comparison_scores, InArray<std::int64_t> y_rows, nb::list x_values,
                              nb::list x_codes, nb::list y_values, nb::list y_codes, nb::list thresholds,
                              nb::list n_candidates, std::int64_t n_bins, InArray<double> edges, int n_threads,
                              std::optional<InArray<std::int64_t>> base_order,
                              std::optional<InArray<std::int64_t>> comparison_order) {
    const std::int64_t n_x_total = static_cast<std::int64_t>(base_scores.shape(0));
    const std::int64_t n_y_total = static_cast<std::int64_t>(comparison_scores.shape(0));
    trees::PsiOptions options;
    options.n_bins = n_bins;
    if (base_order) {
        check_score_order(*base_order, base_scores, "base");
        options.base_order = base_order->data();
        options.n_base = n_x_total;
    }
    if (comparison_order) {
        check_score_order(*comparison_order, comparison_scores, "comparison");
        options.comparison_order = comparison_order->data();
        options.n_comparison = n_y_total;
    }
    if (edges.shape(0) > 0) {
        if (edges.shape(0) < 2) throw nb::value_error("at least two edges are needed");
        for (std::size_t i = 0; i < edges.shape(0); ++i)
            if (std::isnan(edges.data()[i]) || (i && edges.data()[i - 1] > edges.data()[i]))
                throw nb::value_error("edges must be numbers that do not decrease");
        options.edges = edges.data();
        options.n_edges = static_cast<std::int64_t>(edges.shape(0));
    }
    return drift_scores(x_rows, y_rows, n_x_total, n_y_total, x_values, x_codes, y_values, y_codes, thresholds,
                        n_candidates, [&](const auto& tasks, std::int64_t n_x, std::int64_t n_y, DriftOutputs& out) {
        trees::psi_split_scores(tasks, base_scores.data(), x_rows.data(), n_x, comparison_scores.data(), y_rows.data(),
                                n_y, options, n_threads, out.lhs, out.rhs, out.left, out.right, out.left_none,
                                out.right_none);
    });
}

void check_codes(const InArray<std::int64_t>& codes, std::int64_t n_codes, const char* what) {
    const std::int64_t* c = codes.data();
    for (std::size_t i = 0; i < codes.shape(0); ++i)
        if (c[i] < 0 || c[i] >= n_codes) throw nb::value_error(what);
}

nb::tuple py_psi_categorical_split_scores(InArray<std::int64_t> base_codes, InArray<std::int64_t> x_rows,
                                          InArray<std::int64_t> comparison_codes, InArray<std::int64_t> y_rows,
                                          nb::list x_values, nb::list x_codes, nb::list y_values, nb::list y_codes,
                                          nb::list thresholds, nb::list n_candidates, std::int64_t n_codes,
                                          int n_threads) {
    const std::int64_t n_x_total = static_cast<std::int64_t>(base_codes.shape(0));
    const std::int64_t n_y_total = static_cast<std::int64_t>(comparison_codes.shape(0));
    check_codes(base_codes, n_codes, "base category code out of range");
    check_codes(comparison_codes, n_codes, "comparison category code out of range");
    return drift_scores(x_rows, y_rows, n_x_total, n_y_total, x_values, x_codes, y_values, y_codes, thresholds,
                        n_candidates, [&](const auto& tasks, std::int64_t n_x, std::int64_t n_y, DriftOutputs& out) {
        trees::psi_categorical_split_scores(tasks, base_codes.data(), x_rows.data(), n_x, comparison_codes.data(),
                                            y_rows.data(), n_y, n_codes, n_threads, out.lhs, out.rhs, out.left,
                                            out.right, out.left_none, out.right_none);
    });
}

double py_numpy_sum(InArray<double> a) {
    return pairwise_sum(a.data(), static_cast<std::int64_t>(a.shape(0)));
}

}  // namespace

void register_trees(nb::module_& m) {
    m.def("metric_split_scores", &py_metric_split_scores, nb::arg("rows"), nb::arg("counters"), nb::arg("mode"),
          nb::arg("values"), nb::arg("codes"), nb::arg("thresholds"), nb::arg("n_candidates"),
          nb::arg("n_threads") = 0,
          "Counts and count-based scores of both sides of every candidate split of a node's columns.");
    m.def("psi_split_scores", &py_psi_split_scores, nb::arg("base_scores"), nb::arg("x_rows"),
          nb::arg("comparison_scores"), nb::arg("y_rows"), nb::arg("x_values"), nb::arg("x_codes"),
          nb::arg("y_values"), nb::arg("y_codes"), nb::arg("thresholds"), nb::arg("n_candidates"),
          nb::arg("n_bins"), nb::arg("edges"), nb::arg("n_threads") = 0,
          nb::arg("base_order") = nb::none(), nb::arg("comparison_order") = nb::none(),
          "psi of both sides of every candidate split of a node's columns, base rows against comparison rows. "
          "base_order and comparison_order, when given, list each table's rows in ascending score order.");
    m.def("psi_categorical_split_scores", &py_psi_categorical_split_scores, nb::arg("base_codes"), nb::arg("x_rows"),
          nb::arg("comparison_codes"), nb::arg("y_rows"), nb::arg("x_values"), nb::arg("x_codes"),
          nb::arg("y_values"), nb::arg("y_codes"), nb::arg("thresholds"), nb::arg("n_candidates"),
          nb::arg("n_codes"), nb::arg("n_threads") = 0,
          "psi of a categorical score on both sides of every candidate split of a node's columns, base rows "
          "against comparison rows.");
    m.def("numpy_sum", &py_numpy_sum, nb::arg("a"), "numpy.sum of a float64 vector, in its summation order (the sum the psi kernels use).");
}

}  // namespace vemo
