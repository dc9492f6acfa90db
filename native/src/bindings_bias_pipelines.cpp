// Python side of the bias-workflow kernels: inputs are checked under the GIL, computed without it.
#include <nanobind/nanobind.h>

#include "vemo/bias_pipelines.hpp"
#include "vemo/np_out.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

nb::object py_hellinger_null(InArray<std::int64_t> parent_counts, std::int64_t child_size, std::uint64_t seed,
                             std::int64_t num_samples, int n_threads) {
    const std::int64_t n_classes = static_cast<std::int64_t>(parent_counts.shape(0));
    std::int64_t parent_size = 0;
    for (std::int64_t k = 0; k < n_classes; ++k) {
        if (parent_counts.data()[k] < 0) throw nb::value_error("class counts must not be negative");
        parent_size += parent_counts.data()[k];
    }
    if (num_samples < 0) throw nb::value_error("the number of draws must not be negative");
    if (child_size < 0 || child_size > parent_size) throw nb::value_error("the subset must fit in the parent");
    if (n_classes > 0 && (parent_size == 0 || child_size == 0))
        throw nb::value_error("both samples must hold rows");
    double* out = nullptr;
    nb::object result = new_array<double>(static_cast<std::size_t>(num_samples), &out);
    {
        nb::gil_scoped_release release;
        bias_pipelines::hellinger_null(parent_counts.data(), n_classes, child_size, seed, num_samples, out,
                                       n_threads);
    }
    return result;
}

nb::object py_infer_classes(InArray<std::int64_t> keys, InArray<std::int64_t> raw,
                            InArray<std::int64_t> decoded_of_raw, InArray<double> log0, InArray<double> log1,
                            double prior0, double prior1, std::int64_t n_keys) {
    const std::int64_t n = static_cast<std::int64_t>(keys.shape(0));
    const std::int64_t n_raw = static_cast<std::int64_t>(decoded_of_raw.shape(0));
    const std::int64_t n_decoded = static_cast<std::int64_t>(log0.shape(0));
    if (static_cast<std::int64_t>(raw.shape(0)) != n) throw nb::value_error("one value code per row is needed");
    if (static_cast<std::int64_t>(log1.shape(0)) != n_decoded) throw nb::value_error("log tables differ in size");
    if (n_keys < 0) throw nb::value_error("the key count must not be negative");
    for (std::int64_t i = 0; i < n; ++i) {
        if (keys.data()[i] < -1 || keys.data()[i] >= n_keys) throw nb::value_error("key code out of range");
        if (keys.data()[i] >= 0 && (raw.data()[i] < 0 || raw.data()[i] >= n_raw))
            throw nb::value_error("value code out of range");
    }
    for (std::int64_t r = 0; r < n_raw; ++r)
        if (decoded_of_raw.data()[r] < 0 || decoded_of_raw.data()[r] >= n_decoded)
            throw nb::value_error("decoded id out of range");
    std::int8_t* out = nullptr;
    nb::object result = new_array<std::int8_t>(static_cast<std::size_t>(n_keys), &out);
    {
        nb::gil_scoped_release release;
        bias_pipelines::infer_classes(keys.data(), raw.data(), n, decoded_of_raw.data(), n_raw, log0.data(),
                                      log1.data(), n_decoded, prior0, prior1, n_keys, out);
    }
    return result;
}

}  // namespace

void register_bias_pipelines(nb::module_& m) {
    m.def("hellinger_null", &py_hellinger_null, nb::arg("parent_counts"), nb::arg("child_size"), nb::arg("seed"),
          nb::arg("num_samples"), nb::arg("n_threads") = 0,
          "Hellinger distances of random subsets (class counts drawn without replacement) to their parent.");
    m.def("infer_classes", &py_infer_classes, nb::arg("keys"), nb::arg("raw"), nb::arg("decoded_of_raw"),
          nb::arg("log0"), nb::arg("log1"), nb::arg("prior0"), nb::arg("prior1"), nb::arg("n_keys"),
          "Naive-Bayes class (0 or 1) of every key from the counted value codes of its rows.");
}

}  // namespace vemo
