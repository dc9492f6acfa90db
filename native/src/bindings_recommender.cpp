// Recommender ranking and diversity kernels: joins on codes, per-user top-k, cosine similarity sums.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "vemo/np_out.hpp"
#include "vemo/parallel.hpp"
#include "vemo/recommender.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

using InMatrix = nb::ndarray<nb::numpy, const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

template <typename T>
nb::object to_array(const std::vector<T>& values) {
    T* data;
    nb::object out = new_array<T>(values.size(), &data);
    if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(T));
    return out;
}

void check_codes(const InArray<std::int64_t>& codes, std::int64_t n_groups) {
    for (std::size_t i = 0; i < codes.shape(0); ++i)
        if (codes.data()[i] < 0 || codes.data()[i] >= n_groups) throw nb::value_error("group code out of range");
}

std::tuple<nb::object, nb::object> py_left_join(InArray<std::int64_t> left_group, InArray<std::int64_t> left_key,
                                                InArray<std::int64_t> right_group,
                                                InArray<std::int64_t> right_key, std::int64_t n_groups,
                                                int n_threads) {
    if (left_group.shape(0) != left_key.shape(0) || right_group.shape(0) != right_key.shape(0))
        throw nb::value_error("groups and keys must have the same length");
    check_codes(left_group, n_groups);
    check_codes(right_group, n_groups);
    std::vector<std::int64_t> left_rows, right_rows;
    {
        nb::gil_scoped_release release;
        left_join_keys(left_group.data(), left_key.data(), static_cast<std::int64_t>(left_group.shape(0)),
                       right_group.data(), right_key.data(), static_cast<std::int64_t>(right_group.shape(0)),
                       n_groups, left_rows, right_rows, thread_count(n_threads));
    }
    return {to_array(left_rows), to_array(right_rows)};
}

std::tuple<nb::object, nb::object, nb::object> py_group_top_k(InArray<std::int64_t> codes, std::int64_t n_groups,
                                                              InArray<double> scores, std::int64_t k,
                                                              int n_threads) {
    if (codes.shape(0) != scores.shape(0)) throw nb::value_error("codes and scores must have the same length");
    if (n_groups < 0) throw nb::value_error("n_groups must not be negative");
    if (k < 0) throw nb::value_error("k must not be negative");
    const std::int64_t n = static_cast<std::int64_t>(codes.shape(0));
    for (std::int64_t i = 0; i < n; ++i)
        if (codes.data()[i] >= n_groups) throw nb::value_error("code out of range");
    std::vector<std::int64_t> rows, offsets;
    std::vector<double> position;
    {
        nb::gil_scoped_release release;
        group_top_k(codes.data(), n, n_groups, scores.data(), k, rows, offsets, position, thread_count(n_threads));
    }
    return {to_array(rows), to_array(offsets), to_array(position)};
}

double py_cosine_offdiagonal_sum(InMatrix x) {
    const std::int64_t n = static_cast<std::int64_t>(x.shape(0));
    const std::int64_t d = static_cast<std::int64_t>(x.shape(1));
    nb::gil_scoped_release release;
    return cosine_offdiagonal_sum(x.data(), n, d);
}

nb::object py_group_mean_cosine(InMatrix x, InArray<std::int64_t> offsets, int n_threads) {
    if (offsets.shape(0) == 0) throw nb::value_error("offsets must hold at least one bound");
    const std::int64_t n_groups = static_cast<std::int64_t>(offsets.shape(0)) - 1;
    const std::int64_t* o = offsets.data();
    if (o[0] < 0 || o[n_groups] > static_cast<std::int64_t>(x.shape(0)))
        throw nb::value_error("offsets out of range");
    for (std::int64_t g = 0; g < n_groups; ++g)
        if (o[g + 1] < o[g]) throw nb::value_error("offsets must not decrease");
    double* out;
    nb::object result = new_array<double>(static_cast<std::size_t>(n_groups), &out);
    {
        nb::gil_scoped_release release;
        group_mean_cosine(x.data(), static_cast<std::int64_t>(x.shape(1)), o, n_groups, out, thread_count(n_threads));
    }
    return result;
}

}  // namespace

void register_recommender(nb::module_& m) {
    m.def("rec_left_join", &py_left_join, nb::arg("left_group"), nb::arg("left_key"), nb::arg("right_group"),
          nb::arg("right_key"), nb::arg("n_groups"), nb::arg("n_threads") = 0,
          "Row pairs (left, right) of a left join on equal (group, key) pairs in pandas' left-merge order; "
          "right is -1 where a left row has no match. Groups are codes in [0, n_groups).");
    m.def("rec_group_top_k", &py_group_top_k, nb::arg("codes"), nb::arg("n_groups"), nb::arg("scores"),
          nb::arg("k"), nb::arg("n_threads") = 0,
          "Per group (code >= 0): first k rows by score descending (stable, NaN last). Returns kept rows, "
          "group offsets and positions k + 1 - rank (ascending 'first' rank among kept scores; NaN for NaN).");
    m.def("rec_cosine_offdiagonal_sum", &py_cosine_offdiagonal_sum, nb::arg("x"),
          "sum(S) - trace(S) of the cosine similarity matrix S of the rows of x, without forming S.");
    m.def("rec_group_mean_cosine", &py_group_mean_cosine, nb::arg("x"), nb::arg("offsets"), nb::arg("n_threads") = 0,
          "Per group of consecutive rows: mean cosine similarity over ordered pairs of distinct rows; "
          "NaN for a single row.");
}

}  // namespace vemo
