// Bindings of the built-in tests' kernels.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <vector>

#include "vemo/builtin_tests.hpp"
#include "vemo/np_out.hpp"
#include "vemo/parallel.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

using F64Column = nb::ndarray<nb::ro, nb::numpy, const double, nb::ndim<1>, nb::device::cpu>;

// (means, stds, [outlier positions per column]) for float64 columns of one length.
std::tuple<nb::object, nb::object, nb::list> py_zscore_outliers(nb::list columns, double threshold, int n_threads) {
    const std::size_t k = nb::len(columns);
    std::vector<F64Column> arrays;
    std::vector<ZColumn> cols;
    std::int64_t n = -1;
    for (nb::handle h : columns) {
        F64Column array;
        if (!nb::try_cast(h, array)) throw nb::type_error("columns must be one-dimensional float64 arrays");
        arrays.push_back(array);
        const auto length = static_cast<std::int64_t>(arrays.back().shape(0));
        if (n >= 0 && length != n) throw nb::value_error("columns must have the same length");
        n = length;
        cols.push_back({arrays.back().data(), static_cast<std::int64_t>(arrays.back().stride(0))});
    }
    std::vector<ZOutliers> found;
    {
        nb::gil_scoped_release release;
        zscore_outliers(cols, std::max<std::int64_t>(n, 0), threshold, found, thread_count(n_threads));
    }
    double *means, *stds;
    auto m = new_array<double>(k, &means);
    auto s = new_array<double>(k, &stds);
    nb::list rows;
    for (std::size_t c = 0; c < k; ++c) {
        means[c] = found[c].mean;
        stds[c] = found[c].std;
        std::int64_t* out;
        auto r = new_array<std::int64_t>(found[c].rows.size(), &out);
        std::copy(found[c].rows.begin(), found[c].rows.end(), out);
        rows.append(r);
    }
    return {m, s, rows};
}

}  // namespace

void register_builtin_tests(nb::module_& m) {
    m.def("zscore_outliers", &py_zscore_outliers, nb::arg("columns"), nb::arg("threshold"), nb::arg("n_threads") = 0,
          "Per float64 column: (means, sample stds, positions with |z| > threshold), skipping NaN.");
}

}  // namespace vemo
