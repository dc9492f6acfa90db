// Python side of the row-hash kernel: column buffers are gathered under the GIL, hashed without it.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <string>
#include <thread>
#include <vector>

#include "vemo/hashing.hpp"

namespace nb = nanobind;

namespace vemo {

namespace {

template <typename T>
using Vec = nb::ndarray<nb::numpy, const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

struct TextArena {
    std::string bytes;
    std::vector<std::int64_t> offsets;
};

// str() of every element, as the reference does; exact str instances are used as they are.
void render_objects(nb::handle seq, std::int64_t n_rows, TextArena& arena) {
    PyObject* list = seq.ptr();
    if (!PyList_Check(list) || PyList_GET_SIZE(list) != n_rows)
        throw nb::value_error("text column must be a list with one element per row");
    arena.offsets.resize(static_cast<std::size_t>(n_rows) + 1);
    arena.offsets[0] = 0;
    for (Py_ssize_t i = 0; i < n_rows; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        PyObject* text = nullptr;
        if (PyUnicode_CheckExact(item)) {
            text = item;
            Py_INCREF(text);
        } else {
            text = PyObject_Str(item);
            if (!text) throw nb::python_error();
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
        if (!utf8) {
            Py_DECREF(text);
            throw nb::python_error();
        }
        arena.bytes.append(utf8, static_cast<std::size_t>(size));
        Py_DECREF(text);
        arena.offsets[static_cast<std::size_t>(i) + 1] = static_cast<std::int64_t>(arena.bytes.size());
    }
}

std::tuple<std::uint64_t, std::uint64_t> hash_frame_rows(nb::list columns, std::int64_t n_rows, int n_threads) {
    std::vector<HashColumn> cols;
    std::vector<nb::object> keep;  // arrays stay referenced while the GIL is released
    std::vector<TextArena> arenas(nb::len(columns));
    cols.reserve(nb::len(columns));
    std::size_t j = 0;
    for (nb::handle spec : columns) {
        auto t = nb::cast<nb::tuple>(spec);
        HashColumn c;
        c.kind = static_cast<ColumnKind>(nb::cast<int>(t[0]));
        nb::handle values = t[1];
        switch (c.kind) {
            case ColumnKind::Int64:
            case ColumnKind::Timestamp: {
                auto a = nb::cast<Vec<std::int64_t>>(values);
                if (static_cast<std::int64_t>(a.shape(0)) != n_rows) throw nb::value_error("column length mismatch");
                c.data = a.data();
                c.ticks_per_second = nb::cast<std::int64_t>(t[2]);
                if (c.kind == ColumnKind::Timestamp &&
                    (c.ticks_per_second <= 0 || 1000000000 % c.ticks_per_second != 0))
                    throw nb::value_error("unsupported timestamp unit");
                break;
            }
            case ColumnKind::UInt64: {
                auto a = nb::cast<Vec<std::uint64_t>>(values);
                if (static_cast<std::int64_t>(a.shape(0)) != n_rows) throw nb::value_error("column length mismatch");
                c.data = a.data();
                break;
            }
            case ColumnKind::Float64: {
                auto a = nb::cast<Vec<double>>(values);
                if (static_cast<std::int64_t>(a.shape(0)) != n_rows) throw nb::value_error("column length mismatch");
                c.data = a.data();
                break;
            }
            case ColumnKind::Bool: {
                auto a = nb::cast<Vec<bool>>(values);
                if (static_cast<std::int64_t>(a.shape(0)) != n_rows) throw nb::value_error("column length mismatch");
                c.data = a.data();
                break;
            }
            case ColumnKind::Text: {
                render_objects(values, n_rows, arenas[j]);
                c.text = arenas[j].bytes.data();
                c.offsets = arenas[j].offsets.data();
                break;
            }
            default:
                throw nb::value_error("unknown column kind");
        }
        keep.push_back(nb::borrow(values));
        cols.push_back(c);
        ++j;
    }
    if (n_threads <= 0) n_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    Hash128 h;
    {
        nb::gil_scoped_release release;
        h = hash_rows(cols, n_rows, n_threads);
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
