// Columns of a frame as the C++ kernels see them, and the str() text of one cell.
#pragma once
#include <cstdint>
#include <string>

#include "vemo/text.hpp"

namespace vemo {

enum class ColumnKind : int { Int64 = 0, UInt64 = 1, Float64 = 2, Bool = 3, Timestamp = 4, Text = 5 };

struct RowColumn {
    ColumnKind kind;
    const void* data = nullptr;             // numeric kinds: n_rows contiguous values
    std::int64_t ticks_per_second = 1;      // Timestamp kind
    const char* text = nullptr;             // Text kind: UTF-8 arena
    const std::int64_t* offsets = nullptr;  // Text kind: n_rows + 1 offsets into the arena
};

inline void append_value(std::string& out, const RowColumn& c, std::int64_t i) {
    switch (c.kind) {
        case ColumnKind::Int64:
            append_int(out, static_cast<const std::int64_t*>(c.data)[i]);
            break;
        case ColumnKind::UInt64:
            append_uint(out, static_cast<const std::uint64_t*>(c.data)[i]);
            break;
        case ColumnKind::Float64:
            append_py_float(out, static_cast<const double*>(c.data)[i]);
            break;
        case ColumnKind::Bool:
            out += static_cast<const bool*>(c.data)[i] ? "True" : "False";
            break;
        case ColumnKind::Timestamp:
            append_timestamp(out, static_cast<const std::int64_t*>(c.data)[i], c.ticks_per_second);
            break;
        case ColumnKind::Text:
            out.append(c.text + c.offsets[i], static_cast<std::size_t>(c.offsets[i + 1] - c.offsets[i]));
            break;
    }
}

}  // namespace vemo
