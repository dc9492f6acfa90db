// Gathers (kind, values, ticks_per_second) column specs from Python under the GIL.
#pragma once
#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "vemo/rows.hpp"

namespace vemo {

struct TextArena {
    std::string bytes;
    std::vector<std::int64_t> offsets;
};

struct GatheredColumns {
    std::vector<RowColumn> cols;
    std::vector<nanobind::object> keep;  // arrays stay referenced while the GIL is released
    std::vector<TextArena> arenas;
};

// UTF-8 of a str; a lone surrogate, which strict UTF-8 refuses, takes the form "surrogatepass"
// gives it, so every str has bytes (decode them with "surrogatepass" to get the str back).
void append_utf8(std::string& out, PyObject* text);

// kinds: 0 int64, 1 uint64, 2 float64, 3 bool, 4 timestamp ticks, 5 list of objects rendered with str()
void gather_columns(nanobind::list specs, std::int64_t n_rows, GatheredColumns& out);

}  // namespace vemo
