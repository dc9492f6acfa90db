// Fresh NumPy arrays owned by a capsule, for kernel outputs.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>

namespace vemo {

template <typename T>
using OutArray = nanobind::ndarray<nanobind::numpy, T, nanobind::ndim<1>>;

template <typename T>
OutArray<T> new_array(std::size_t n, T** data) {
    T* buf = new T[n > 0 ? n : 1];
    nanobind::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    *data = buf;
    return OutArray<T>(buf, {n}, owner);
}

template <typename T>
using InArray = nanobind::ndarray<nanobind::numpy, const T, nanobind::ndim<1>, nanobind::c_contig,
                                  nanobind::device::cpu>;

}  // namespace vemo
