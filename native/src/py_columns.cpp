#include "vemo/py_columns.hpp"

#include <Python.h>
#include <nanobind/ndarray.h>

namespace nb = nanobind;

namespace vemo {
namespace {

template <typename T>
using Vec = nb::ndarray<nb::numpy, const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

}  // namespace

void append_utf8(std::string& out, PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8) {
        out.append(utf8, static_cast<std::size_t>(size));
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    // a lone surrogate (text decoded with surrogateescape, say): its three-byte form
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (!bytes) throw nb::python_error();
    out.append(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
}

namespace {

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
        try {
            append_utf8(arena.bytes, text);
        } catch (...) {
            Py_DECREF(text);
            throw;
        }
        Py_DECREF(text);
        arena.offsets[static_cast<std::size_t>(i) + 1] = static_cast<std::int64_t>(arena.bytes.size());
    }
}

template <typename T>
const void* array_data(nb::handle values, std::int64_t n_rows) {
    auto a = nb::cast<Vec<T>>(values);
    if (static_cast<std::int64_t>(a.shape(0)) != n_rows) throw nb::value_error("column length mismatch");
    return a.data();
}

}  // namespace

void gather_columns(nb::list specs, std::int64_t n_rows, GatheredColumns& out) {
    const std::size_t n = nb::len(specs);
    out.arenas.resize(n);  // sized once: columns point into the arenas
    out.cols.reserve(n);
    out.keep.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        auto t = nb::cast<nb::tuple>(specs[j]);
        RowColumn c;
        c.kind = static_cast<ColumnKind>(nb::cast<int>(t[0]));
        nb::handle values = t[1];
        switch (c.kind) {
            case ColumnKind::Int64:
                c.data = array_data<std::int64_t>(values, n_rows);
                break;
            case ColumnKind::Timestamp:
                c.data = array_data<std::int64_t>(values, n_rows);
                c.ticks_per_second = nb::cast<std::int64_t>(t[2]);
                if (c.ticks_per_second <= 0 || 1000000000 % c.ticks_per_second != 0)
                    throw nb::value_error("unsupported timestamp unit");
                break;
            case ColumnKind::UInt64:
                c.data = array_data<std::uint64_t>(values, n_rows);
                break;
            case ColumnKind::Float64:
                c.data = array_data<double>(values, n_rows);
                break;
            case ColumnKind::Bool:
                c.data = array_data<bool>(values, n_rows);
                break;
            case ColumnKind::Text:
                render_objects(values, n_rows, out.arenas[j]);
                c.text = out.arenas[j].bytes.data();
                c.offsets = out.arenas[j].offsets.data();
                break;
            default:
                throw nb::value_error("unknown column kind");
        }
        out.keep.push_back(nb::borrow(values));
        out.cols.push_back(c);
    }
}

}  // namespace vemo
