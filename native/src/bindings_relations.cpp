// Python side of the table-relation search.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cstring>

#include "vemo/np_out.hpp"
#include "vemo/parallel.hpp"
#include "vemo/relations.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

std::tuple<nb::object, nb::object> py_grouping_matches(InArray<std::int64_t> counts, std::int64_t max_depth,
                                                       std::int64_t rows, double margin, int n_threads) {
    const std::int64_t n = static_cast<std::int64_t>(counts.shape(0));
    for (std::int64_t i = 0; i < n; ++i)
        if (counts.data()[i] < 0) throw nb::value_error("distinct counts cannot be negative");
    if (rows < 0) throw nb::value_error("the row count cannot be negative");
    GroupingMatches found;
    {
        nb::gil_scoped_release release;
        found = grouping_matches(counts.data(), n, max_depth, rows, margin, n_threads);
    }
    std::int64_t *columns, *products;
    nb::object c = new_array<std::int64_t>(found.columns.size(), &columns);
    nb::object p = new_array<std::int64_t>(found.products.size(), &products);
    std::copy(found.columns.begin(), found.columns.end(), columns);
    std::copy(found.products.begin(), found.products.end(), products);
    const std::int64_t width = std::max<std::int64_t>(found.width, 1);
    return {c.attr("reshape")(static_cast<std::int64_t>(found.products.size()), width), p};
}

}  // namespace

void register_relations(nb::module_& m) {
    m.def("grouping_matches", &py_grouping_matches, nb::arg("counts").noconvert(), nb::arg("max_depth"),
          nb::arg("rows"), nb::arg("margin"), nb::arg("n_threads") = 0,
          "Combinations of 1..max_depth positions of the int64 `counts`, in itertools.combinations order\n"
          "(smaller sizes first), whose exact product x is similar to `rows`: x - d <= rows <= x + d with\n"
          "d = |x| - margin * |x| in float arithmetic. Returns (positions, products): one row per match of\n"
          "min(max_depth, len(counts)) positions padded with -1, and each product, -1 beyond int64.");
}

}  // namespace vemo
