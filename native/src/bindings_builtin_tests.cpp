// Bindings of the built-in tests' kernels.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "vemo/builtin_tests.hpp"
#include "vemo/np_out.hpp"
#include "vemo/parallel.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

using F64Column = nb::ndarray<nb::ro, nb::numpy, const double, nb::ndim<1>, nb::device::cpu>;
using I64Column = nb::ndarray<nb::ro, nb::numpy, const std::int64_t, nb::ndim<1>, nb::device::cpu>;

nb::list text_list(const std::vector<std::string>& texts) {
    nb::list out;
    for (const std::string& t : texts) out.append(nb::steal(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()))));
    return out;
}

// Each float as the printed form of a row shows it: "% .{digits}f" less its trailing zeros (one
// kept after the point), NaN as " NaN". Both sides round the exact binary value correctly, so the
// digits are Python's.
nb::list py_fixed_float_texts(F64Column values, int digits) {
    if (digits < 0 || digits > 64) throw nb::value_error("digits must be from 0 to 64");
    const std::int64_t n = static_cast<std::int64_t>(values.shape(0));
    const std::int64_t stride = static_cast<std::int64_t>(values.stride(0));
    std::vector<std::string> texts(static_cast<std::size_t>(n));
    {
        nb::gil_scoped_release release;
        char buf[400];  // 309 integer digits, a sign, a point and at most 64 decimals
        for (std::int64_t i = 0; i < n; ++i) {
            const double x = values.data()[i * stride];
            std::string& t = texts[static_cast<std::size_t>(i)];
            if (std::isnan(x)) {
                t = " NaN";
            } else if (std::isinf(x)) {
                t = x < 0 ? "-inf" : " inf";
            } else {
                char* p = buf;
                if (!std::signbit(x)) *p++ = ' ';
                char* end = std::to_chars(p, buf + sizeof(buf), x, std::chars_format::fixed, digits).ptr;
                while (end[-1] == '0') --end;
                if (end[-1] == '.') *end++ = '0';
                t.assign(buf, static_cast<std::size_t>(end - buf));
            }
        }
    }
    return text_list(texts);
}

// Each integer after a space, as the printed form of a row of mixed kinds shows it.
nb::list py_spaced_int_texts(I64Column values) {
    const std::int64_t n = static_cast<std::int64_t>(values.shape(0));
    const std::int64_t stride = static_cast<std::int64_t>(values.stride(0));
    std::vector<std::string> texts(static_cast<std::size_t>(n));
    char buf[24];
    buf[0] = ' ';
    for (std::int64_t i = 0; i < n; ++i) {
        char* end = std::to_chars(buf + 1, buf + sizeof(buf), values.data()[i * stride]).ptr;
        texts[static_cast<std::size_t>(i)].assign(buf, static_cast<std::size_t>(end - buf));
    }
    return text_list(texts);
}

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
    m.def("fixed_float_texts", &py_fixed_float_texts, nb::arg("values"), nb::arg("digits"),
          "Per float64: '% .{digits}f' less trailing zeros (one kept after the point); NaN as ' NaN'.");
    m.def("spaced_int_texts", &py_spaced_int_texts, nb::arg("values"), "Per int64: a space and its digits.");
    m.def("zscore_outliers", &py_zscore_outliers, nb::arg("columns"), nb::arg("threshold"), nb::arg("n_threads") = 0,
          "Per float64 column: (means, sample stds, positions with |z| > threshold), skipping NaN.");
}

}  // namespace vemo
