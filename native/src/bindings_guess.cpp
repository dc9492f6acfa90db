// Python side of the column-kind guess: a 2-D table of any strides, read without the GIL.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>

#include "vemo/guess.hpp"
#include "vemo/np_out.hpp"
#include "vemo/parallel.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

template <typename T>
using Table = nb::ndarray<nb::numpy, const T, nb::ndim<2>, nb::device::cpu>;

template <typename T>
nb::object py_few_distinct(Table<T> values, std::int64_t limit, int n_threads) {
    n_threads = thread_count(n_threads);
    StridedColumns<T> table{values.data(), static_cast<std::int64_t>(values.shape(0)),
                            static_cast<std::int64_t>(values.shape(1)), values.stride(0), values.stride(1)};
    bool* out;
    nb::object result = new_array<bool>(static_cast<std::size_t>(table.n_cols), &out);
    {
        nb::gil_scoped_release release;
        few_distinct(table, limit, out, n_threads);
    }
    return result;
}

template <typename T>
void def_few_distinct(nb::module_& m) {
    m.def("few_distinct", &py_few_distinct<T>, nb::arg("values").noconvert(), nb::arg("limit"),
          nb::arg("n_threads") = 0,
          "For each row of a 2-D int16/int32/int64/float32/float64 array: whether it holds fewer than `limit`\n"
          "distinct values (every NaN one value, -0.0 equal to 0.0). Rows stop being read at `limit`.");
}

}  // namespace

void register_guess(nb::module_& m) {
    def_few_distinct<std::int16_t>(m);
    def_few_distinct<std::int32_t>(m);
    def_few_distinct<std::int64_t>(m);
    def_few_distinct<float>(m);
    def_few_distinct<double>(m);
}

}  // namespace vemo
