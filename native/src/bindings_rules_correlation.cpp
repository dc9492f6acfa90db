// Python side of the correlation test kernel.
#include <nanobind/nanobind.h>

#include <algorithm>

#include "vemo/np_out.hpp"
#include "vemo/rules_correlation.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

nb::object py_correlation_pairs(InArray<double> values, std::int64_t rows, std::int64_t cols, bool spearman,
                                int n_threads) {
    if (rows < 0 || cols < 0) throw nb::value_error("rows and cols cannot be negative");
    if (static_cast<std::int64_t>(values.shape(0)) != rows * cols)
        throw nb::value_error("values must hold rows * cols numbers");
    std::vector<double> found;
    {
        nb::gil_scoped_release release;
        found = correlation_pairs(values.data(), rows, cols, spearman, n_threads);
    }
    double* out;
    nb::object array = new_array<double>(found.size(), &out);
    std::copy(found.begin(), found.end(), out);
    return array;
}

nb::object py_average_ranks(InArray<double> column) {
    const std::int64_t rows = static_cast<std::int64_t>(column.shape(0));
    double* out;
    nb::object array = new_array<double>(static_cast<std::size_t>(rows), &out);
    {
        nb::gil_scoped_release release;
        average_ranks(column.data(), rows, out);
    }
    return array;
}

}  // namespace

void register_rules_correlation(nb::module_& m) {
    m.def("correlation_pairs", &py_correlation_pairs, nb::arg("values").noconvert(), nb::arg("rows"),
          nb::arg("cols"), nb::arg("spearman"), nb::arg("n_threads") = 0,
          "Pearson (or Spearman, average ranks) coefficient of every column pair i < j in pair order, from\n"
          "`cols` float64 columns of `rows` values laid one after the other; NaN where SciPy's pearsonr /\n"
          "spearmanr give NaN (constant column, NaN in either column, an infinite value for Pearson).");
    m.def("average_ranks", &py_average_ranks, nb::arg("column").noconvert(),
          "Average ranks (1-based) of a float64 column without NaN, as scipy.stats.rankdata gives them.");
}

}  // namespace vemo
