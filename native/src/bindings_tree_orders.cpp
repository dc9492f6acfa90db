// Python side of the node order statistics: inputs checked under the GIL, every column computed without it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include <atomic>
#include <vector>

#include "vemo/np_out.hpp"
#include "vemo/parallel.hpp"
#include "vemo/tree_orders.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

nb::list py_node_ranked_rows(nb::list orders, InArray<std::uint8_t> member, InArray<double> levels, int n_threads) {
    const std::int64_t n_member = static_cast<std::int64_t>(member.shape(0));
    std::vector<InArray<std::int64_t>> held;
    held.reserve(nb::len(orders));
    std::int64_t total = 0;
    for (nb::handle order : orders) {
        auto o = nb::cast<InArray<std::int64_t>>(order);
        total += static_cast<std::int64_t>(o.shape(0));
        held.push_back(o);
    }
    const std::int64_t n_levels = static_cast<std::int64_t>(levels.shape(0));
    std::vector<trees::RankedRows> results(held.size());
    std::atomic<bool> out_of_range{false};
    {
        nb::gil_scoped_release release;
        // a thread pays off only on columns of many rows
        const int workers = static_cast<int>(std::clamp<std::int64_t>(total / 200000, 1, thread_count(n_threads)));
        parallel_each(static_cast<std::int64_t>(held.size()), workers, 1, [&](int, std::int64_t c) {
            // the rows are checked here, off the GIL: a second tree grows meanwhile
            const std::int64_t* o = held[c].data();
            const std::int64_t n = static_cast<std::int64_t>(held[c].shape(0));
            for (std::int64_t p = 0; p < n; ++p)
                if (o[p] < 0 || o[p] >= n_member) {
                    out_of_range = true;
                    return;
                }
            results[c] = trees::ranked_rows(o, n, member.data(), n_member, levels.data(), n_levels);
        });
    }
    if (out_of_range) throw nb::value_error("an order row is out of range");
    nb::list out;
    for (const auto& r : results) {
        std::int64_t *lower, *upper;
        nb::object lo = new_array<std::int64_t>(r.lower.size(), &lower);
        nb::object up = new_array<std::int64_t>(r.upper.size(), &upper);
        std::copy(r.lower.begin(), r.lower.end(), lower);
        std::copy(r.upper.begin(), r.upper.end(), upper);
        out.append(nb::make_tuple(r.n, lo, up, r.lowest, r.highest));
    }
    return out;
}

}  // namespace

void register_tree_orders(nb::module_& m) {
    m.def("node_ranked_rows", &py_node_ranked_rows, nb::arg("orders"), nb::arg("member"), nb::arg("levels"),
          nb::arg("n_threads") = 0,
          "Per column (its rows with a value, in ascending value order): how many of them the node holds, the "
          "rows at the ranks a linear-interpolation quantile reads for each level, and the rows of the smallest "
          "and largest value.");
}

}  // namespace vemo
