#include "vemo/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vemo {

void append_py_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (v == 0.0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    // buf: [-]d[.ddd]e(+|-)XX
    const char* p = buf;
    const char* end = res.ptr;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    char digits[32];
    int nd = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        ++p;
    }
    ++p;  // skip 'e'
    int exp10 = 0;
    std::from_chars(p + (*p == '+' ? 1 : 0), end, exp10);
    int decpt = exp10 + 1;
    if (neg) out += '-';
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits + 1, nd - 1);
        }
        char eb[8];
        int e = decpt - 1;
        int n = std::snprintf(eb, sizeof(eb), "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
        out.append(eb, n);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits, nd);
    } else if (decpt >= nd) {
        out.append(digits, nd);
        out.append(static_cast<std::size_t>(decpt - nd), '0');
        out += ".0";
    } else {
        out.append(digits, decpt);
        out += '.';
        out.append(digits + decpt, nd - decpt);
    }
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

namespace {

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// days since 1970-01-01 -> proleptic Gregorian date
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

}  // namespace

void append_timestamp(std::string& out, std::int64_t value, std::int64_t ticks_per_second) {
    if (value == std::numeric_limits<std::int64_t>::min()) {
        out += "NaT";
        return;
    }
    std::int64_t secs = floor_div(value, ticks_per_second);
    std::int64_t frac_ns = (value - secs * ticks_per_second) * (1000000000 / ticks_per_second);
    std::int64_t days = floor_div(secs, 86400);
    std::int64_t sod = secs - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    int n = std::snprintf(buf, sizeof(buf), "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d,
                          static_cast<int>(sod / 3600), static_cast<int>((sod / 60) % 60),
                          static_cast<int>(sod % 60));
    out.append(buf, n);
    if (frac_ns == 0) return;
    if (frac_ns % 1000 == 0)
        n = std::snprintf(buf, sizeof(buf), ".%06lld", static_cast<long long>(frac_ns / 1000));
    else
        n = std::snprintf(buf, sizeof(buf), ".%09lld", static_cast<long long>(frac_ns));
    out.append(buf, n);
}

}  // namespace vemo
