// Python side of the row-hash kernel: column buffers are gathered under the GIL, hashed without it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include "vemo/hashing.hpp"
#include "vemo/parallel.hpp"
#include "vemo/py_columns.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

std::tuple<std::uint64_t, std::uint64_t> hash_frame_rows(nb::list columns, std::int64_t n_rows, int n_threads) {
    GatheredColumns g;
    gather_columns(columns, n_rows, g);
    Hash128 h;
    {
        nb::gil_scoped_release release;
        h = hash_rows(g.cols, n_rows, thread_count(n_threads));
    }
    return {h.hi, h.lo};
}

}  // namespace

void register_hashing(nb::module_& m) {
    m.def("hash_frame_rows", &hash_frame_rows, nb::arg("columns"), nb::arg("n_rows"), nb::arg("n_threads") = 0,
          "Sum modulo 2**128 of the MD5 of each row text; returns (high, low) 64-bit halves.\n"
          "columns: list of (kind, values, ticks_per_second) with kinds 0 int64, 1 uint64, 2 float64,\n"
          "3 bool, 4 timestamp ticks, 5 list of objects rendered with str().");
}

}  // namespace vemo
