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
#include "vemo/py_columns.hpp"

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

// The printed form of each row from its cells' texts (one list per column): per row, every line is
// a column's prefix and its cell right-aligned to the row's widest cell (widths in code points,
// as len() counts them), cut to `limit` with "..." when the widest passes it (limit < 0: never);
// lines joined by "\n", between the row's opening and closing.
nb::list py_lay_out_rows(nb::list cells, nb::list prefixes, nb::list openings, nb::list closings,
                         std::int64_t limit) {
    const std::size_t n_cols = nb::len(cells);
    const std::size_t n_rows = nb::len(openings);
    if (nb::len(prefixes) != n_cols || nb::len(closings) != n_rows)
        throw nb::value_error("prefixes must match the columns, closings the rows");
    std::vector<PyObject*> columns(n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) {
        columns[j] = cells[j].ptr();
        if (!PyList_Check(columns[j]) || static_cast<std::size_t>(PyList_GET_SIZE(columns[j])) != n_rows)
            throw nb::value_error("every column needs one text per row");
    }
    auto text_at = [](PyObject* list, std::size_t i) {
        PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
        if (!PyUnicode_Check(item)) throw nb::type_error("texts must be str");
        return item;
    };
    std::vector<std::string> prefix_bytes(n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) append_utf8(prefix_bytes[j], text_at(prefixes.ptr(), j));
    nb::list out;
    std::string row;
    for (std::size_t r = 0; r < n_rows; ++r) {
        Py_ssize_t widest = 0;
        for (std::size_t j = 0; j < n_cols; ++j)
            widest = std::max(widest, PyUnicode_GET_LENGTH(text_at(columns[j], r)));
        const bool cut = limit >= 0 && widest > limit;
        if (cut) widest = static_cast<Py_ssize_t>(limit);
        row.clear();
        append_utf8(row, text_at(openings.ptr(), r));
        for (std::size_t j = 0; j < n_cols; ++j) {
            if (j) row += '\n';
            row += prefix_bytes[j];
            PyObject* cell = text_at(columns[j], r);
            Py_ssize_t length = PyUnicode_GET_LENGTH(cell);
            if (cut && limit > 3 && length > widest) {
                nb::object head = nb::steal(PyUnicode_Substring(cell, 0, widest - 3));
                if (!head.is_valid()) throw nb::python_error();
                append_utf8(row, head.ptr());
                row += "...";
                continue;
            }
            if (length < widest) row.append(static_cast<std::size_t>(widest - length), ' ');
            append_utf8(row, cell);
        }
        append_utf8(row, text_at(closings.ptr(), r));
        PyObject* text = PyUnicode_DecodeUTF8(row.data(), static_cast<Py_ssize_t>(row.size()), "surrogatepass");
        if (!text) throw nb::python_error();
        out.append(nb::steal(text));
    }
    return out;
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
    m.def("lay_out_rows", &py_lay_out_rows, nb::arg("cells"), nb::arg("prefixes"), nb::arg("openings"),
          nb::arg("closings"), nb::arg("limit"),
          "Per row: opening, then per column its prefix and the cell right-aligned to the row's widest "
          "(cut to limit with '...'), lines joined by newlines, then closing.");
    m.def("spaced_int_texts", &py_spaced_int_texts, nb::arg("values"), "Per int64: a space and its digits.");
    m.def("zscore_outliers", &py_zscore_outliers, nb::arg("columns"), nb::arg("threshold"), nb::arg("n_threads") = 0,
          "Per float64 column: (means, sample stds, positions with |z| > threshold), skipping NaN.");
}

}  // namespace vemo
