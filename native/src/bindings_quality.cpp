// Data-profile and integrity-check kernels: group statistics on factorised codes, record-id texts.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "vemo/np_out.hpp"
#include "vemo/parallel.hpp"
#include "vemo/py_columns.hpp"
#include "vemo/quality.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

void check_len(std::size_t got, std::size_t want) {
    if (got != want) throw nb::value_error("arrays must have the same length");
}

std::tuple<nb::object, nb::object> py_group_distinct_missing(
    InArray<std::int64_t> groups, std::int64_t n_groups, InArray<std::int64_t> codes, std::int64_t n_values) {
    check_len(codes.shape(0), groups.shape(0));
    std::int64_t *distinct, *missing;
    auto d = new_array<std::int64_t>(static_cast<std::size_t>(n_groups), &distinct);
    auto m = new_array<std::int64_t>(static_cast<std::size_t>(n_groups), &missing);
    const std::int64_t n = static_cast<std::int64_t>(groups.shape(0));
    for (std::int64_t i = 0; i < n; ++i)
        if (groups.data()[i] >= n_groups || codes.data()[i] >= n_values)
            throw nb::value_error("code out of range");
    {
        nb::gil_scoped_release release;
        group_distinct_missing(groups.data(), codes.data(), n, n_groups, n_values, distinct, missing);
    }
    return {d, m};
}

std::tuple<nb::object, nb::object> py_group_minmax_f64(InArray<std::int64_t> groups,
                                                                   std::int64_t n_groups, InArray<double> values) {
    check_len(values.shape(0), groups.shape(0));
    double *lo, *hi;
    auto a = new_array<double>(static_cast<std::size_t>(n_groups), &lo);
    auto b = new_array<double>(static_cast<std::size_t>(n_groups), &hi);
    const std::int64_t n = static_cast<std::int64_t>(groups.shape(0));
    for (std::int64_t i = 0; i < n; ++i)
        if (groups.data()[i] >= n_groups) throw nb::value_error("code out of range");
    {
        nb::gil_scoped_release release;
        group_minmax_f64(groups.data(), values.data(), n, n_groups, lo, hi);
    }
    return {a, b};
}

std::tuple<nb::object, nb::object, nb::object> py_group_minmax_i64(
    InArray<std::int64_t> groups, std::int64_t n_groups, InArray<std::int64_t> values, bool skip_nat) {
    check_len(values.shape(0), groups.shape(0));
    std::int64_t *lo, *hi, *count;
    auto a = new_array<std::int64_t>(static_cast<std::size_t>(n_groups), &lo);
    auto b = new_array<std::int64_t>(static_cast<std::size_t>(n_groups), &hi);
    auto c = new_array<std::int64_t>(static_cast<std::size_t>(n_groups), &count);
    const std::int64_t n = static_cast<std::int64_t>(groups.shape(0));
    for (std::int64_t i = 0; i < n; ++i)
        if (groups.data()[i] >= n_groups) throw nb::value_error("code out of range");
    {
        nb::gil_scoped_release release;
        group_minmax_i64(groups.data(), values.data(), n, n_groups, skip_nat,
                         std::numeric_limits<std::int64_t>::min(), lo, hi, count);
    }
    return {a, b, c};
}

using AnyColumn = nb::ndarray<nb::ro, nb::numpy, nb::ndim<1>, nb::device::cpu>;

CellType cell_type(const AnyColumn& a) {
    const nb::dlpack::dtype t = a.dtype();
    if (t == nb::dtype<double>()) return CellType::F64;
    if (t == nb::dtype<float>()) return CellType::F32;
    if (t == nb::dtype<std::int64_t>()) return CellType::I64;
    if (t == nb::dtype<std::int32_t>()) return CellType::I32;
    if (t == nb::dtype<std::int16_t>()) return CellType::I16;
    if (t == nb::dtype<std::int8_t>()) return CellType::I8;
    if (t == nb::dtype<std::uint64_t>()) return CellType::U64;
    if (t == nb::dtype<std::uint32_t>()) return CellType::U32;
    if (t == nb::dtype<std::uint16_t>()) return CellType::U16;
    if (t == nb::dtype<std::uint8_t>() || t == nb::dtype<bool>()) return CellType::U8;
    throw nb::type_error("columns must hold floats, integers or bools");
}

// The columns as the kernels read them, kept referenced while the GIL is released.
struct HeldColumns {
    std::vector<AnyColumn> arrays;
    std::vector<CellColumn> cells;
};

void hold_columns(nb::list columns, const std::vector<int>& missing, std::int64_t n_rows, HeldColumns& out) {
    if (nb::len(columns) != missing.size()) throw nb::value_error("one missing rule per column");
    std::size_t c = 0;
    for (nb::handle h : columns) {
        AnyColumn a;
        if (!nb::try_cast<AnyColumn>(h, a)) throw nb::type_error("columns must be one-dimensional NumPy arrays");
        check_len(a.shape(0), static_cast<std::size_t>(n_rows));
        const int rule = missing[c++];
        if (rule < 0 || rule > 2) throw nb::value_error("unknown missing rule");
        const CellType type = cell_type(a);
        if (rule != 0 && type != CellType::I64) throw nb::value_error("only int64 columns take a missing rule");
        out.cells.push_back({type, static_cast<MissingRule>(rule), a.data(), static_cast<std::int64_t>(a.stride(0))});
        out.arrays.push_back(std::move(a));
    }
}

nb::object py_duplicate_row_counts(nb::list columns, std::vector<int> missing, std::int64_t n_rows, int n_threads) {
    HeldColumns held;
    hold_columns(columns, missing, n_rows, held);
    std::int64_t* counts;
    auto out = new_array<std::int64_t>(static_cast<std::size_t>(n_rows), &counts);
    {
        nb::gil_scoped_release release;
        duplicate_counts(held.cells, n_rows, counts, thread_count(n_threads));
    }
    return out;
}

nb::object py_duplicate_counts(nb::list code_columns, std::vector<std::int64_t> cardinality,
                                           std::int64_t n_rows) {
    if (nb::len(code_columns) != cardinality.size()) throw nb::value_error("one cardinality per code column");
    std::vector<InArray<std::int64_t>> arrays;
    std::vector<CellColumn> cells;
    for (nb::handle h : code_columns) {
        arrays.push_back(nb::cast<InArray<std::int64_t>>(h));
        check_len(arrays.back().shape(0), static_cast<std::size_t>(n_rows));
        cells.push_back({CellType::I64, MissingRule::NEGATIVE, arrays.back().data(), 1});
    }
    for (std::size_t c = 0; c < arrays.size(); ++c)
        for (std::int64_t i = 0; i < n_rows; ++i)
            if (arrays[c].data()[i] >= cardinality[c]) throw nb::value_error("code out of range");
    std::int64_t* counts;
    auto out = new_array<std::int64_t>(static_cast<std::size_t>(n_rows), &counts);
    {
        nb::gil_scoped_release release;
        duplicate_counts(cells, n_rows, counts, thread_count(0));
    }
    return out;
}

nb::object py_null_or_zero_counts(nb::list columns, std::vector<int> missing, std::int64_t n_rows, int n_threads) {
    HeldColumns held;
    hold_columns(columns, missing, n_rows, held);
    std::int64_t* counts;
    auto out = new_array<std::int64_t>(held.cells.size(), &counts);
    {
        nb::gil_scoped_release release;
        null_or_zero_counts(held.cells, n_rows, counts, thread_count(n_threads));
    }
    return out;
}

nb::object py_zscore_exceed_counts(nb::list columns, InArray<double> means, InArray<double> spreads,
                                   double threshold, std::int64_t n_rows, int n_threads) {
    using F64Column = nb::ndarray<nb::ro, nb::numpy, const double, nb::ndim<1>, nb::device::cpu>;
    const std::size_t k = nb::len(columns);
    check_len(means.shape(0), k);
    check_len(spreads.shape(0), k);
    std::vector<F64Column> arrays;
    std::vector<const double*> data;
    std::vector<std::int64_t> strides;
    for (nb::handle h : columns) {
        arrays.push_back(nb::cast<F64Column>(h));
        check_len(arrays.back().shape(0), static_cast<std::size_t>(n_rows));
        data.push_back(arrays.back().data());
        strides.push_back(static_cast<std::int64_t>(arrays.back().stride(0)));
    }
    std::int64_t* counts;
    auto out = new_array<std::int64_t>(k, &counts);
    {
        nb::gil_scoped_release release;
        zscore_exceed_counts(data, strides, n_rows, means.data(), spreads.data(), threshold, counts,
                             thread_count(n_threads));
    }
    return out;
}

// "name=value|name=value" for the chosen rows, values rendered as str() of the row's cells.
nb::list py_format_record_ids(nb::list columns, nb::list name_texts, std::int64_t n_rows,
                              InArray<std::int64_t> rows, int n_threads) {
    if (nb::len(columns) != nb::len(name_texts)) throw nb::value_error("one name per column");
    std::vector<std::string> names;
    for (nb::handle name : name_texts) {
        if (!PyUnicode_Check(name.ptr())) throw nb::type_error("column names must be str");
        append_utf8(names.emplace_back(), name.ptr());
    }
    GatheredColumns g;
    gather_columns(columns, n_rows, g);
    const std::size_t k = rows.shape(0);
    for (std::size_t r = 0; r < k; ++r)
        if (rows.data()[r] < 0 || rows.data()[r] >= n_rows) throw nb::index_error("row out of range");
    // rows rendered chunk by chunk, each chunk into its own arena
    const std::int64_t n = static_cast<std::int64_t>(k);
    const int workers = n < 100000 ? 1 : thread_count(n_threads);
    const std::int64_t chunk = std::max<std::int64_t>(8192, n / (std::int64_t{workers} * 4));
    const std::int64_t n_chunks = (n + chunk - 1) / chunk;
    std::vector<std::string> arenas(static_cast<std::size_t>(n_chunks));
    std::vector<std::size_t> ends(k);
    {
        nb::gil_scoped_release release;
        parallel_each(n_chunks, workers, 1, [&](int, std::int64_t part) {
            std::string& arena = arenas[static_cast<std::size_t>(part)];
            for (std::int64_t r = part * chunk; r < std::min(n, (part + 1) * chunk); ++r) {
                for (std::size_t c = 0; c < names.size(); ++c) {
                    if (c) arena += '|';
                    arena += names[c];
                    arena += '=';
                    append_value(arena, g.cols[c], rows.data()[r]);
                }
                ends[static_cast<std::size_t>(r)] = arena.size();
            }
        });
    }
    nb::list out;
    for (std::int64_t r = 0; r < n; ++r) {
        const std::string& arena = arenas[static_cast<std::size_t>(r / chunk)];
        const std::size_t begin = r % chunk ? ends[static_cast<std::size_t>(r) - 1] : 0;
        PyObject* s = PyUnicode_DecodeUTF8(arena.data() + begin,
                                           static_cast<Py_ssize_t>(ends[static_cast<std::size_t>(r)] - begin),
                                           "surrogatepass");
        if (!s) throw nb::python_error();
        out.append(nb::steal(s));
    }
    return out;
}

}  // namespace

void register_quality(nb::module_& m) {
    m.def("group_distinct_missing", &py_group_distinct_missing, nb::arg("groups"), nb::arg("n_groups"),
          nb::arg("codes"), nb::arg("n_values"),
          "Per group: number of distinct codes >= 0 and number of missing codes (-1).");
    m.def("group_minmax_f64", &py_group_minmax_f64, nb::arg("groups"), nb::arg("n_groups"), nb::arg("values"),
          "Per group: (min, max) ignoring NaN; NaN for a group without numbers.");
    m.def("group_minmax_i64", &py_group_minmax_i64, nb::arg("groups"), nb::arg("n_groups"), nb::arg("values"),
          nb::arg("skip_nat") = false, "Per group: (min, max, count), optionally ignoring NaT (INT64_MIN).");
    m.def("duplicate_counts", &py_duplicate_counts, nb::arg("codes"), nb::arg("cardinality"), nb::arg("n_rows"),
          "Per row: rows sharing its codes in every column; 0 where any code is -1.");
    m.def("duplicate_row_counts", &py_duplicate_row_counts, nb::arg("columns"), nb::arg("missing"),
          nb::arg("n_rows"), nb::arg("n_threads") = 0,
          "Per row: rows sharing its values in every column (floats by ==); 0 where a cell is missing. "
          "missing per column: 0 NaN only, 1 INT64_MIN (NaT), 2 negative codes.");
    m.def("null_or_zero_counts", &py_null_or_zero_counts, nb::arg("columns"), nb::arg("missing"),
          nb::arg("n_rows"), nb::arg("n_threads") = 0,
          "Per column: cells that are missing or equal zero (date ticks: missing only).");
    m.def("zscore_exceed_counts", &py_zscore_exceed_counts, nb::arg("columns"), nb::arg("means"),
          nb::arg("spreads"), nb::arg("threshold"), nb::arg("n_rows"), nb::arg("n_threads") = 0,
          "Per float64 column: values with |(x - mean) / spread| > threshold; 0 where spread is not above 0.");
    m.def("format_record_ids", &py_format_record_ids, nb::arg("columns"), nb::arg("names"), nb::arg("n_rows"),
          nb::arg("rows"), nb::arg("n_threads") = 0, "Record-id texts name=value joined by | for the chosen rows.");
}

}  // namespace vemo
