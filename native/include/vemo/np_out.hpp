// Fresh NumPy arrays owned by a capsule, for kernel outputs.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vemo {

template <typename T>
using InArray = nanobind::ndarray<nanobind::numpy, const T, nanobind::ndim<1>, nanobind::c_contig,
                                  nanobind::device::cpu>;

// Kernel outputs are handed to Python as plain objects (see new_array).
template <typename T>
using OutArray = nanobind::object;

// A NumPy array of n elements whose buffer is written through *data before Python sees it.
// 64-bit integers come back as numpy.int64 itself (nanobind would hand out numpy.longlong,
// a distinct scalar type that fails isinstance checks downstream).
template <typename T>
nanobind::object new_array(std::size_t n, T** data) {
    T* buf = new T[n > 0 ? n : 1];
    nanobind::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    *data = buf;
    nanobind::object arr = nanobind::cast(nanobind::ndarray<nanobind::numpy, T, nanobind::ndim<1>>(buf, {n}, owner));
    if constexpr (std::is_same_v<T, std::int64_t>) {
        static nanobind::object int64 = nanobind::module_::import_("numpy").attr("int64");
        return arr.attr("view")(int64);
    } else {
        return arr;
    }
}

}  // namespace vemo
