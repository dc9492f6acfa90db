// Renders scalars exactly as the host interpreter's str() does, so row texts hash the same in C++.
#pragma once
#include <cstdint>
#include <string>

namespace vemo {

// str(float): shortest round-trip digits; fixed notation for -4 < exponent10 + 1 <= 16, else d.ddde+XX.
void append_py_float(std::string& out, double v);
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);
// str(pandas.Timestamp) of a naive datetime given in ticks of 1/ticks_per_second s; INT64_MIN is NaT.
void append_timestamp(std::string& out, std::int64_t value, std::int64_t ticks_per_second);

}  // namespace vemo
