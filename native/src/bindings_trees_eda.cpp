// Python side of the exploratory-tree kernels: inputs are checked under the GIL, computed without it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include "vemo/np_out.hpp"
#include "vemo/trees_eda.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

std::tuple<nb::object, nb::object> py_ks_sides(InArray<std::int64_t> ranks, InArray<std::int64_t> buckets, int rule,
                                               std::int64_t n_candidates, InArray<std::int64_t> codes,
                                               std::int64_t n_codes, InArray<double> ref_cdf, std::int64_t n_ref,
                                               int n_threads, int method) {
    const std::int64_t m = static_cast<std::int64_t>(ranks.shape(0));
    const std::int64_t n_ranks = static_cast<std::int64_t>(ref_cdf.shape(0));
    if (static_cast<std::int64_t>(buckets.shape(0)) != m) throw nb::value_error("one bucket per row is needed");
    if (n_candidates < 0) throw nb::value_error("the candidate count must not be negative");
    if (n_ranks > 0 && n_ref <= 0) throw nb::value_error("the reference sample must not be empty");
    for (std::int64_t i = 0; i < m; ++i) {
        if (n_ranks > 0 && (ranks.data()[i] < 0 || ranks.data()[i] >= n_ranks))
            throw nb::value_error("rank out of range");
        if (i > 0 && ranks.data()[i] < ranks.data()[i - 1]) throw nb::value_error("rows must ascend by rank");
    }
    const std::int64_t bucket_limit = rule == trees_eda::AT_MOST_CUT ? n_candidates + 1 : n_codes;
    if (rule == trees_eda::EQUAL_CODE) {
        if (static_cast<std::int64_t>(codes.shape(0)) != n_candidates)
            throw nb::value_error("one code per candidate is needed");
        for (std::int64_t k = 0; k < n_candidates; ++k)
            if (codes.data()[k] >= n_codes) throw nb::value_error("candidate code out of range");
    } else if (rule != trees_eda::AT_MOST_CUT) {
        throw nb::value_error("unknown side rule");
    }
    if (method < trees_eda::AUTO || method > trees_eda::BLOCKS) throw nb::value_error("unknown method");
    for (std::int64_t i = 0; i < m; ++i)
        if (buckets.data()[i] < -1 || buckets.data()[i] >= bucket_limit) throw nb::value_error("bucket out of range");
    std::int64_t* counts = nullptr;
    double* dist = nullptr;
    nb::object counts_out = new_array<std::int64_t>(static_cast<std::size_t>(2 * n_candidates), &counts);
    nb::object dist_out = new_array<double>(static_cast<std::size_t>(2 * n_candidates), &dist);
    {
        nb::gil_scoped_release release;
        trees_eda::ks_sides(ranks.data(), buckets.data(), m, rule, n_candidates, codes.data(), n_codes,
                            ref_cdf.data(), n_ranks, n_ref, counts, dist, n_threads, method);
    }
    return {counts_out, dist_out};
}

nb::object py_subset_matrix(InArray<std::uint64_t> masks, std::int64_t k, int n_threads) {
    const std::int64_t total = static_cast<std::int64_t>(masks.shape(0));
    if (k < 0 || (k == 0 ? total != 0 : total % k != 0)) throw nb::value_error("masks must hold k rows of words");
    const std::int64_t n_words = k > 0 ? total / k : 0;
    std::uint8_t* out = nullptr;
    nb::object result = new_array<std::uint8_t>(static_cast<std::size_t>(k * k), &out);
    {
        nb::gil_scoped_release release;
        trees_eda::subset_matrix(masks.data(), k, n_words, out, n_threads);
    }
    return result;
}

}  // namespace

void register_trees_eda(nb::module_& m) {
    m.def("eda_ks_sides", &py_ks_sides, nb::arg("ranks"), nb::arg("buckets"), nb::arg("rule"),
          nb::arg("n_candidates"), nb::arg("codes"), nb::arg("n_codes"), nb::arg("ref_cdf"), nb::arg("n_ref"),
          nb::arg("n_threads") = 0, nb::arg("method") = 0,
          "Side sizes and two-sample KS distances against the whole target of both sides of every candidate.");
    m.def("eda_subset_matrix", &py_subset_matrix, nb::arg("masks"), nb::arg("k"), nb::arg("n_threads") = 0,
          "k x k matrix: 1 where mask j (bit-packed, k rows of 64-bit words) lies inside mask i.");
}

}  // namespace vemo
