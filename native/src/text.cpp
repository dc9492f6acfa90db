// Python.h first: the Unicode tables below are the interpreter's (plain lookups, no GIL needed).
#include <Python.h>

#include "vemo/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#include "vemo/parallel.hpp"

namespace vemo {

// repr(float): the shortest round-trip digits, laid out as Python lays them out. The text is built in
// a local buffer and appended once, as the row hash renders tens of millions of floats.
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
    char buf[40];
    // buf: [-]d[.ddd]e(+|-)XX[X]
    const char* end = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific).ptr;
    const char* p = buf;
    char text[48];
    char* o = text;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    char digits[24];
    int nd = 0;
    digits[nd++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') digits[nd++] = *p++;
    }
    ++p;  // 'e'
    const bool exp_negative = *p++ == '-';
    int e = 0;
    while (p < end) e = e * 10 + (*p++ - '0');
    if (exp_negative) e = -e;
    const int decpt = e + 1;
    if (decpt <= -4 || decpt > 16) {
        *o++ = digits[0];
        if (nd > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(nd - 1));
            o += nd - 1;
        }
        *o++ = 'e';
        *o++ = e < 0 ? '-' : '+';
        int a = e < 0 ? -e : e;
        if (a >= 100) {
            *o++ = static_cast<char>('0' + a / 100);
            a %= 100;
        }
        *o++ = static_cast<char>('0' + a / 10);
        *o++ = static_cast<char>('0' + a % 10);
    } else if (decpt <= 0) {
        *o++ = '0';
        *o++ = '.';
        std::memset(o, '0', static_cast<std::size_t>(-decpt));
        o += -decpt;
        std::memcpy(o, digits, static_cast<std::size_t>(nd));
        o += nd;
    } else if (decpt >= nd) {
        std::memcpy(o, digits, static_cast<std::size_t>(nd));
        o += nd;
        std::memset(o, '0', static_cast<std::size_t>(decpt - nd));
        o += decpt - nd;
        *o++ = '.';
        *o++ = '0';
    } else {
        std::memcpy(o, digits, static_cast<std::size_t>(decpt));
        o += decpt;
        *o++ = '.';
        std::memcpy(o, digits + decpt, static_cast<std::size_t>(nd - decpt));
        o += nd - decpt;
    }
    out.append(text, static_cast<std::size_t>(o - text));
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

// ---------------------------------------------------------------------------------------------
// Per-entry tests of text columns
// ---------------------------------------------------------------------------------------------

namespace vemo {
namespace {

using u32 = std::uint32_t;
using i64 = std::int64_t;

// str.isspace() and the regex engine's \s
inline bool is_space(u32 c) { return c < 128 ? _Py_ascii_whitespace[c] != 0 : _PyUnicode_IsWhitespace(c) != 0; }
// str.isdecimal(), the regex engine's \d and the digits int() and float() read
inline bool is_decimal(u32 c) { return c < 128 ? c - '0' < 10u : _PyUnicode_IsDecimalDigit(c) != 0; }
inline int decimal_value(u32 c) { return c < 128 ? static_cast<int>(c - '0') : _PyUnicode_ToDecimalDigit(c); }
// the simple case mappings the regex engine compares under IGNORECASE
inline u32 lower_simple(u32 c) { return c < 128 ? (c - 'A' < 26u ? c + 32 : c) : _PyUnicode_ToLowercase(c); }
inline u32 upper_simple(u32 c) { return c < 128 ? (c - 'a' < 26u ? c - 32 : c) : _PyUnicode_ToUppercase(c); }
inline bool is_ascii_digit(u32 c) { return c - '0' < 10u; }
inline bool is_ascii_alnum(u32 c) { return is_ascii_digit(c) || (c | 32u) - 'a' < 26u; }

template <class F>
decltype(auto) visit_units(const TextEntry& e, F&& f) {
    switch (e.width) {
        case 1:
            return f(static_cast<const std::uint8_t*>(e.data), e.length);
        case 2:
            return f(static_cast<const std::uint16_t*>(e.data), e.length);
        default:
            return f(static_cast<const std::uint32_t*>(e.data), e.length);
    }
}

// Calls body(begin, end) on contiguous shares of [0, n) of at least 32768 entries, at most one per
// hardware thread (so at most that many shares); a share's exception is rethrown here.
template <class Body>
void parallel_chunks(i64 n, Body&& body) {
    constexpr i64 min_share = 1 << 15;
    const int workers = static_cast<int>(std::max<i64>(1, std::min<i64>(thread_count(0), n / min_share)));
    parallel_for(n, workers, (n + workers - 1) / workers, [&](int, i64 begin, i64 end) { body(begin, end); });
}

// Runs a kernel made by make_kernel() (one per share of the entries, for its scratch space) on
// the code units of every text entry; -1 for the entries that are not text.
template <class MakeKernel>
void per_text_entry(const TextEntry* entries, i64 n, std::int8_t* out, MakeKernel&& make_kernel) {
    parallel_chunks(n, [&](i64 begin, i64 end) {
        auto kernel = make_kernel();
        for (i64 i = begin; i < end; ++i) {
            const TextEntry& e = entries[i];
            out[i] = e.kind == EntryKind::Text
                         ? static_cast<std::int8_t>(visit_units(e, [&](auto s, i64 len) { return kernel(s, len); }))
                         : std::int8_t{-1};
        }
    });
}

// for kernels without scratch space
template <class F>
auto stateless(F f) {
    return [f] { return f; };
}

// ---- dates as strptime reads them ----

// One character of a pattern compiled with IGNORECASE: cased characters match every character
// whose simple lower-case form is theirs or one of the engine's extra equivalents.
struct CaseChar {
    u32 cp = 0;
    u32 lower = 0;
    bool cased = false;
    const std::vector<u32>* extra = nullptr;
};

CaseChar case_char(u32 p, const CaseFixes& fixes) {
    CaseChar c;
    c.cp = c.lower = p;
    const u32 lo = lower_simple(p);
    c.cased = lo != p || upper_simple(p) != p;
    if (c.cased) {
        c.lower = lo;
        auto it = fixes.find(lo);
        if (it != fixes.end()) c.extra = &it->second;
    }
    return c;
}

inline bool case_match(const CaseChar& p, u32 c) {
    if (!p.cased) return c == p.cp;
    const u32 lo = lower_simple(c);
    if (lo == p.lower) return true;
    if (p.extra)
        for (u32 x : *p.extra)
            if (lo == x) return true;
    return false;
}

struct CompiledMonths {
    std::vector<std::vector<CaseChar>> alternatives;
    const std::vector<std::u32string>* lookup = nullptr;
};

struct CompiledElement {
    DatePart part;
    CaseChar literal;
};

struct CompiledFormats {
    std::vector<std::vector<CompiledElement>> formats;
    CompiledMonths full, abbreviated;
};

CompiledMonths compile_months(const MonthNames& names, const CaseFixes& fixes) {
    CompiledMonths m;
    for (const auto& name : names.alternatives) {
        std::vector<CaseChar> chars;
        for (u32 c : name) chars.push_back(case_char(c, fixes));
        m.alternatives.push_back(std::move(chars));
    }
    m.lookup = &names.lookup;
    return m;
}

// Whether the capital sigma at i of s[0:len] is word-final, as str.lower() decides.
template <class C>
bool final_sigma(const C* s, i64 len, i64 i) {
    i64 j = i - 1;
    u32 c = 0;
    for (; j >= 0; --j) {
        c = s[j];
        if (!_PyUnicode_IsCaseIgnorable(c)) break;
    }
    bool final = j >= 0 && _PyUnicode_IsCased(c);
    if (final && i + 1 < len) {
        for (j = i + 1; j < len; ++j) {
            c = s[j];
            if (!_PyUnicode_IsCaseIgnorable(c)) break;
        }
        final = j == len || !_PyUnicode_IsCased(c);
    }
    return final;
}

// str.lower() of s[0:len]
template <class C>
void full_lower(const C* s, i64 len, std::u32string& out) {
    out.clear();
    for (i64 i = 0; i < len; ++i) {
        const u32 c = s[i];
        if (c < 128) {
            out.push_back(c - 'A' < 26u ? c + 32 : c);
        } else if (c == 0x3A3) {
            out.push_back(final_sigma(s, len, i) ? 0x3C2 : 0x3C3);
        } else {
            Py_UCS4 buf[3];
            const int k = _PyUnicode_ToLowerFull(c, buf);
            out.append(buf, buf + k);
        }
    }
}

inline bool is_leap(i64 y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

inline bool valid_date(i64 year, i64 month, i64 day) {
    static constexpr int days[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    return day <= days[month] + (month == 2 && is_leap(year));
}

// The regex strptime builds for one format, run as the engine runs it: alternatives in order,
// white space greedy with backtracking, and the first match wins (strptime then refuses it
// when text is left over, without looking for another match).
template <class C>
class DateMatch {
   public:
    DateMatch(const C* s, i64 n, const std::vector<CompiledElement>& elements, const CompiledFormats& formats)
        : s_(s), n_(n), el_(elements), formats_(formats) {}

    bool reads(std::u32string& scratch) {
        if (run(0, 0) != n_) return false;
        i64 month = month_;
        if (names_) {
            full_lower(s_ + name_start_, name_len_, scratch);
            const auto& lookup = *names_->lookup;
            auto it = std::find(lookup.begin(), lookup.end(), scratch);
            if (it == lookup.end()) return false;  // .index() fails: strptime raises ValueError
            month = it - lookup.begin();
        }
        return valid_date(year_, month, day_);
    }

   private:
    u32 at(i64 pos) const { return s_[pos]; }

    i64 run(std::size_t k, i64 pos) {
        if (k == el_.size()) return pos;
        const CompiledElement& e = el_[k];
        const bool has1 = pos < n_, has2 = pos + 1 < n_;
        const u32 a = has1 ? at(pos) : 0, b = has2 ? at(pos + 1) : 0;
        i64 got = -1;
        auto attempt = [&](i64 len) {
            got = run(k + 1, pos + len);
            return got >= 0;
        };
        switch (e.part) {
            case DatePart::Literal:
                return has1 && case_match(e.literal, a) ? run(k + 1, pos + 1) : -1;
            case DatePart::Space: {
                i64 r = pos;
                while (r < n_ && is_space(at(r))) ++r;
                for (i64 end = r; end > pos; --end)
                    if (attempt(end - pos)) return got;
                return -1;
            }
            case DatePart::Day:  // 3[0-1]|[1-2]\d|0[1-9]|[1-9]| [1-9]
                if (has2 && a == '3' && (b == '0' || b == '1') && (day_ = 30 + (b - '0'), attempt(2))) return got;
                if (has2 && (a == '1' || a == '2') && is_decimal(b) &&
                    (day_ = 10 * (a - '0') + decimal_value(b), attempt(2)))
                    return got;
                if (has2 && a == '0' && b - '1' < 9u && (day_ = b - '0', attempt(2))) return got;
                if (has1 && a - '1' < 9u && (day_ = a - '0', attempt(1))) return got;
                if (has2 && a == ' ' && b - '1' < 9u && (day_ = b - '0', attempt(2))) return got;
                return -1;
            case DatePart::Month:  // 1[0-2]|0[1-9]|[1-9]
                if (has2 && a == '1' && b - '0' < 3u && (month_ = 10 + (b - '0'), attempt(2))) return got;
                if (has2 && a == '0' && b - '1' < 9u && (month_ = b - '0', attempt(2))) return got;
                if (has1 && a - '1' < 9u && (month_ = a - '0', attempt(1))) return got;
                return -1;
            case DatePart::Year2:  // \d\d, 00-68 in this century
                if (!has2 || !is_decimal(a) || !is_decimal(b)) return -1;
                year_ = 10 * decimal_value(a) + decimal_value(b);
                year_ += year_ <= 68 ? 2000 : 1900;
                return run(k + 1, pos + 2);
            case DatePart::Year4: {  // \d\d\d\d
                if (pos + 4 > n_) return -1;
                i64 y = 0;
                for (i64 i = pos; i < pos + 4; ++i) {
                    if (!is_decimal(at(i))) return -1;
                    y = 10 * y + decimal_value(at(i));
                }
                year_ = y;
                return run(k + 1, pos + 4);
            }
            case DatePart::MonthName:
            case DatePart::AbbrMonthName: {
                const CompiledMonths& m = e.part == DatePart::MonthName ? formats_.full : formats_.abbreviated;
                for (const auto& name : m.alternatives) {
                    const i64 len = static_cast<i64>(name.size());
                    if (pos + len > n_) continue;
                    i64 i = 0;
                    while (i < len && case_match(name[i], at(pos + i))) ++i;
                    if (i < len) continue;
                    names_ = &m;
                    name_start_ = pos;
                    name_len_ = len;
                    if (attempt(len)) return got;
                }
                return -1;
            }
        }
        return -1;
    }

    const C* s_;
    i64 n_;
    const std::vector<CompiledElement>& el_;
    const CompiledFormats& formats_;
    i64 year_ = 0, month_ = 0, day_ = 0;
    const CompiledMonths* names_ = nullptr;
    i64 name_start_ = 0, name_len_ = 0;
};

}  // namespace

void date_format_codes(const TextEntry* entries, i64 n, const DateFormats& formats, std::int8_t* out) {
    CompiledFormats compiled;
    compiled.full = compile_months(formats.full, formats.fixes);
    compiled.abbreviated = compile_months(formats.abbreviated, formats.fixes);
    for (const auto& format : formats.formats) {
        std::vector<CompiledElement> elements;
        for (const auto& e : format) elements.push_back({e.part, case_char(e.literal, formats.fixes)});
        compiled.formats.push_back(std::move(elements));
    }
    const auto none = static_cast<std::int8_t>(compiled.formats.size());
    per_text_entry(entries, n, out, [&] {
        return [&compiled, none, scratch = std::u32string()](auto s, i64 len) mutable {
            using C = std::remove_const_t<std::remove_pointer_t<decltype(s)>>;
            for (std::size_t f = 0; f < compiled.formats.size(); ++f) {
                DateMatch<C> match(s, len, compiled.formats[f], compiled);
                if (match.reads(scratch)) return static_cast<std::int8_t>(f);
            }
            return none;
        };
    });
}

// ---- separators ----

namespace {

// entries holding each separator, over one share of the entries
struct SeparatorTally {
    std::array<i64, 128> ascii{};
    std::unordered_map<u32, i64> other;

    void count(const TextEntry* entries, i64 begin, i64 end) {
        std::array<i64, 128> last;
        last.fill(-1);
        std::unordered_map<u32, i64> other_last;
        for (i64 i = begin; i < end; ++i) {
            visit_units(entries[i], [&](auto s, i64 len) {
                for (i64 j = 0; j < len; ++j) {
                    const u32 c = s[j];
                    if (c < 128) {
                        if (!is_ascii_alnum(c) && last[c] != i) {
                            last[c] = i;
                            ++ascii[c];
                        }
                    } else {
                        auto seen = other_last.try_emplace(c, -1).first;
                        if (seen->second != i) {
                            seen->second = i;
                            ++other[c];
                        }
                    }
                }
            });
        }
    }
};

}  // namespace

SeparatorCounts separator_counts(const TextEntry* entries, i64 n) {
    SeparatorCounts out;
    for (i64 i = 0; i < n; ++i) out.not_text += entries[i].kind != EntryKind::Text;
    if (out.not_text) return out;
    std::vector<SeparatorTally> tallies(static_cast<std::size_t>(thread_count(0)));  // one per share
    std::mutex claim;
    std::size_t next = 0;
    parallel_chunks(n, [&](i64 begin, i64 end) {
        SeparatorTally* tally;
        {
            std::lock_guard<std::mutex> guard(claim);
            tally = &tallies[next++];
        }
        tally->count(entries, begin, end);
    });
    std::array<i64, 128> ascii{};
    std::unordered_map<u32, i64> other;
    for (const auto& t : tallies) {
        for (u32 c = 0; c < 128; ++c) ascii[c] += t.ascii[c];
        for (const auto& [c, count] : t.other) other[c] += count;
    }
    for (u32 c = 0; c < 128; ++c)
        if (ascii[c]) {
            out.chars.push_back(c);
            out.entries.push_back(ascii[c]);
        }
    std::vector<std::pair<u32, i64>> rest(other.begin(), other.end());
    std::sort(rest.begin(), rest.end());
    for (const auto& [c, count] : rest) {
        out.chars.push_back(c);
        out.entries.push_back(count);
    }
    return out;
}

// ---- identifiers ----

namespace {

inline bool is_hex(u32 c) { return is_decimal(c) || (c | 32u) - 'a' < 6u; }

// [\da-fA-F]+(?:_[\da-fA-F]+)*
bool hex_groups(const u32* t, i64 q, i64 end) {
    if (q >= end || !is_hex(t[q])) return false;
    while (q < end) {
        if (is_hex(t[q]))
            ++q;
        else if (t[q] == '_' && q + 1 < end && is_hex(t[q + 1]))
            q += 2;
        else
            return false;
    }
    return true;
}

// int(t, 16) reads the text: \s*\+?(?:0[xX]_?)?[\da-fA-F]+(?:_[\da-fA-F]+)*\s*
bool hex_int_text(const u32* t, i64 m) {
    i64 i = 0, j = m;
    while (i < j && is_space(t[i])) ++i;
    while (j > i && is_space(t[j - 1])) --j;
    if (i < j && t[i] == '+') ++i;
    if (j - i >= 2 && t[i] == '0' && (t[i + 1] | 32u) == 'x') {
        i64 q = i + 2;
        if (q < j && t[q] == '_') ++q;
        if (hex_groups(t, q, j)) return true;
    }
    return hex_groups(t, i, j);
}

// text.replace(pattern, "") on code points
void remove_all(std::vector<u32>& text, const char* pattern) {
    const std::size_t m = std::char_traits<char>::length(pattern);
    std::size_t w = 0, r = 0;
    while (r < text.size()) {
        std::size_t k = 0;
        while (k < m && r + k < text.size() && text[r + k] == static_cast<u32>(pattern[k])) ++k;
        if (k == m) {
            r += m;
        } else {
            text[w++] = text[r++];
        }
    }
    text.resize(w);
}

// The identifier text once "urn:" and "uuid:" are gone: braces stripped from both ends and
// hyphens dropped, 32 characters that int(..., 16) reads must remain.
template <class T>
bool uuid_hex(const T* t, std::size_t j) {
    std::size_t i = 0;
    while (i < j && (t[i] == '{' || t[i] == '}')) ++i;
    while (j > i && (t[j - 1] == '{' || t[j - 1] == '}')) --j;
    u32 hex[32];
    i64 m = 0;
    for (std::size_t k = i; k < j; ++k) {
        if (t[k] == '-') continue;
        if (m == 32) return false;
        hex[m++] = t[k];
    }
    return m == 32 && hex_int_text(hex, 32);
}

// uuid.UUID(text): text.replace("urn:", "").replace("uuid:", ""), then the rest as above
template <class C>
bool uuid_text(const C* s, i64 n, std::vector<u32>& buf) {
    if (std::find(s, s + n, static_cast<C>(':')) == s + n) return uuid_hex(s, static_cast<std::size_t>(n));
    buf.assign(s, s + n);
    remove_all(buf, "urn:");
    remove_all(buf, "uuid:");
    return uuid_hex(buf.data(), buf.size());
}

}  // namespace

void uuid_codes(const TextEntry* entries, i64 n, std::int8_t* out) {
    per_text_entry(entries, n, out, [] {
        return [buf = std::vector<u32>()](auto s, i64 len) mutable { return uuid_text(s, len, buf); };
    });
}

// ---- integers as float() reads them ----

namespace {

// float(text) of a decimal literal (digits already ASCII) is finite and integral
bool integral_decimal(const std::string& digits, i64 point, bool exp_negative, const std::string& exp_digits) {
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return true;  // zero, whatever the exponent
    i64 e = 0;
    for (char d : exp_digits) e = std::min<i64>(e * 10 + (d - '0'), i64{1} << 40);
    if (exp_negative) e = -e;
    // the value lies in [10^(sci-1), 10^sci)
    const i64 sci = point - static_cast<i64>(first) + e;
    if (sci > 320) return false;  // inf
    if (sci < -330) return true;  // 0.0
    std::string text = "0.";
    text.append(digits, first, std::string::npos);
    text += 'e';
    text += std::to_string(sci);
    double v = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) return sci <= 0;  // underflow gives 0.0
    return std::isfinite(v) && v == std::floor(v);
}

// Reads \d(?:_?\d)* at pos, appending the digits' values; returns the end.
template <class C>
i64 digit_run(const C* s, i64 n, i64 pos, std::string& out) {
    if (pos >= n || !is_decimal(s[pos])) return pos;
    out += static_cast<char>('0' + decimal_value(s[pos++]));
    while (pos < n) {
        if (is_decimal(s[pos])) {
            out += static_cast<char>('0' + decimal_value(s[pos++]));
        } else if (s[pos] == '_' && pos + 1 < n && is_decimal(s[pos + 1])) {
            out += static_cast<char>('0' + decimal_value(s[pos + 1]));
            pos += 2;
        } else {
            break;
        }
    }
    return pos;
}

// \s*[+-]?(?:(?:D)?\.D|D\.?)(?:[eE][+-]?D)?\s*  with D = \d(?:_?\d)*, then the value's test
template <class C>
bool integral_text(const C* s, i64 n, std::string& digits, std::string& exp_digits) {
    digits.clear();
    exp_digits.clear();
    i64 i = 0;
    while (i < n && is_space(s[i])) ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    i = digit_run(s, n, i, digits);
    const i64 point = static_cast<i64>(digits.size());
    bool dot = false;
    if (i < n && s[i] == '.') {
        dot = true;
        i = digit_run(s, n, i + 1, digits);
    }
    if (point == 0 && !(dot && digits.size() > 0)) return false;
    bool exp_negative = false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i64 j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) exp_negative = s[j++] == '-';
        const i64 end = digit_run(s, n, j, exp_digits);
        if (end == j) return false;  // "e" without digits is left over
        i = end;
    }
    while (i < n && is_space(s[i])) ++i;
    return i == n && integral_decimal(digits, point, exp_negative, exp_digits);
}

}  // namespace

void integral_text_codes(const TextEntry* entries, i64 n, std::int8_t* out) {
    per_text_entry(entries, n, out, [] {
        return [digits = std::string(), exp_digits = std::string()](auto s, i64 len) mutable {
            return integral_text(s, len, digits, exp_digits);
        };
    });
}

// ---- encoding, e-mail addresses, letter case ----

void utf8_codes(const TextEntry* entries, i64 n, std::int8_t* out) {
    per_text_entry(entries, n, out, stateless([](auto s, i64 len) {
        if constexpr (sizeof(*s) == 1) {
            return true;  // no surrogate fits in one byte
        } else {
            for (i64 i = 0; i < len; ++i)
                if (s[i] - 0xD800u < 0x800u) return false;
            return true;
        }
    }));
}

void email_codes(const TextEntry* entries, i64 n, std::int8_t* out) {
    // ^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$ ; $ also matches before a final "\n"
    per_text_entry(entries, n, out, stateless([](auto s, i64 len) {
        const i64 end = len > 0 && s[len - 1] == '\n' ? len - 1 : len;
        auto local = [](u32 c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '+' || c == '-'; };
        auto label = [](u32 c) { return is_ascii_alnum(c) || c == '-'; };
        auto tail = [](u32 c) { return is_ascii_alnum(c) || c == '-' || c == '.'; };
        i64 i = 0;
        while (i < end && local(s[i])) ++i;
        if (i == 0 || i == end || s[i] != '@') return false;
        const i64 domain = ++i;
        while (i < end && label(s[i])) ++i;
        if (i == domain || i == end || s[i] != '.') return false;
        const i64 last = ++i;
        while (i < end && tail(s[i])) ++i;
        return i > last && i == end;
    }));
}

void case_codes(const TextEntry* entries, i64 n, std::int8_t* out) {
    // str.isupper() / str.islower(): no cased character of the other case (nor title case),
    // and at least one of their own
    per_text_entry(entries, n, out, stateless([](auto s, i64 len) {
        if (len == 1) {
            const u32 c = s[0];
            return (_PyUnicode_IsUppercase(c) ? 1 : 0) | (_PyUnicode_IsLowercase(c) ? 2 : 0);
        }
        bool upper_ok = true, lower_ok = true, has_upper = false, has_lower = false;
        for (i64 i = 0; i < len && (upper_ok || lower_ok); ++i) {
            const u32 c = s[i];
            bool up, low, title = false;
            if (c < 128) {
                up = c - 'A' < 26u;
                low = c - 'a' < 26u;
            } else {
                up = _PyUnicode_IsUppercase(c);
                low = _PyUnicode_IsLowercase(c);
                title = _PyUnicode_IsTitlecase(c);
            }
            if (low || title) upper_ok = false;
            if (up || title) lower_ok = false;
            has_upper |= up;
            has_lower |= low;
        }
        return (upper_ok && has_upper ? 1 : 0) | (lower_ok && has_lower ? 2 : 0);
    }));
}

// ---- entries whose pandas outcome is certain ----

namespace {

inline bool c_space(u32 c) { return c == ' ' || c - '\t' < 5u; }  // C isspace: \t \n \v \f \r and blank

template <class C>
bool equals_ascii_nocase(const C* s, i64 n, const char* word) {
    const i64 m = static_cast<i64>(std::char_traits<char>::length(word));
    if (n != m) return false;
    for (i64 i = 0; i < n; ++i)
        if (s[i] >= 128 || lower_simple(s[i]) != static_cast<u32>(word[i])) return false;
    return true;
}

// pandas' to_numeric(errors="coerce"): 1 a number, 0 NaN, -1 when only pandas can tell
template <class C>
int number_text(const C* s, i64 n) {
    if (n == 0) return 0;
    for (i64 i = 0; i < n; ++i)
        if (s[i] == 0) return -1;  // the C parser would stop at the NUL
    for (const char* word : {"inf", "+inf", "-inf", "infinity", "+infinity", "-infinity"})
        if (equals_ascii_nocase(s, n, word)) return 1;
    i64 i = 0;
    while (i < n && c_space(s[i])) ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    i64 digits = 0;
    while (i < n && is_ascii_digit(s[i])) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_ascii_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;  // no digits: not a number
    const bool short_enough = digits <= 15;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i64 j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
        i64 e = 0;
        while (j < n && is_ascii_digit(s[j]) && e < 4) ++j, ++e;
        while (j < n && c_space(s[j])) ++j;
        return e >= 1 && e <= 2 && j == n && short_enough ? 1 : -1;
    }
    while (i < n && c_space(s[i])) ++i;
    if (i < n) return 0;  // text left after the number
    return short_enough ? 1 : -1;
}

inline bool two_digits(const std::uint32_t* d, int& v) {
    if (!is_ascii_digit(d[0]) || !is_ascii_digit(d[1])) return false;
    v = 10 * static_cast<int>(d[0] - '0') + static_cast<int>(d[1] - '0');
    return true;
}

// YYYY-MM-DD, optionally followed by [ T]HH:MM[:SS], well inside the nanosecond range
template <class C>
int iso_datetime_text(const C* s, i64 n) {
    if (n != 10 && n != 16 && n != 19) return -1;
    std::uint32_t d[19];
    for (i64 i = 0; i < n; ++i) d[i] = s[i];
    int y1, y2, month, day;
    if (!two_digits(d, y1) || !two_digits(d + 2, y2) || d[4] != '-' || !two_digits(d + 5, month) || d[7] != '-' ||
        !two_digits(d + 8, day))
        return -1;
    const int year = 100 * y1 + y2;
    if (year < 1678 || year > 2261 || !valid_date(year, month, day)) return -1;
    if (n == 10) return 1;
    int hour, minute, second = 0;
    if ((d[10] != ' ' && d[10] != 'T') || !two_digits(d + 11, hour) || d[13] != ':' || !two_digits(d + 14, minute))
        return -1;
    if (n == 19 && (d[16] != ':' || !two_digits(d + 17, second))) return -1;
    return hour < 24 && minute < 60 && second < 60 ? 1 : -1;
}

template <class F>
void certain_codes(const TextEntry* entries, i64 n, std::int8_t* out, bool numbers, F&& text_code) {
    parallel_chunks(n, [&](i64 begin, i64 end) {
        for (i64 i = begin; i < end; ++i) {
            const TextEntry& e = entries[i];
            switch (e.kind) {
                case EntryKind::Text:
                    out[i] = static_cast<std::int8_t>(visit_units(e, text_code));
                    break;
                case EntryKind::None:
                case EntryKind::FloatNaN:
                    out[i] = 0;
                    break;
                case EntryKind::Float:
                case EntryKind::Int:
                    out[i] = numbers ? 1 : -2;
                    break;
                default:
                    out[i] = -2;
            }
        }
    });
}

}  // namespace

void number_codes(const TextEntry* entries, i64 n, std::int8_t* out) {
    certain_codes(entries, n, out, true, [](auto s, i64 len) { return number_text(s, len); });
}

void iso_datetime_codes(const TextEntry* entries, i64 n, std::int8_t* out) {
    certain_codes(entries, n, out, false, [](auto s, i64 len) { return iso_datetime_text(s, len); });
}

// ---- distinct entries ----

namespace {

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// Over the stored code units: equal str objects always share one width, as the interpreter
// stores every str in its narrowest form (and compares strs of different widths as unequal).
std::uint64_t text_hash(const TextEntry& e) {
    const auto* p = static_cast<const unsigned char*>(e.data);
    std::size_t bytes = static_cast<std::size_t>(e.length) * e.width;
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (bytes << 2) ^ e.width;
    while (bytes >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdULL;
        h ^= h >> 29;
        p += 8;
        bytes -= 8;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, bytes);
    return mix((h ^ w) * 0xc4ceb9fe1a85ec53ULL);
}

bool same_text(const TextEntry& a, const TextEntry& b) {
    return a.length == b.length && a.width == b.width &&
           std::memcmp(a.data, b.data, static_cast<std::size_t>(a.length) * a.width) == 0;
}

}  // namespace

int distinct_texts(const TextEntry* entries, i64 n) {
    for (i64 i = 0; i < n; ++i)
        if (entries[i].kind != EntryKind::Text || !entries[i].exact_str) return -1;
    if (n >= (i64{1} << 32) - 1) return -1;
    // a slot holds the upper half of the hash and the entry's position + 1 (0: empty)
    std::size_t size = 16;
    while (size < 2 * static_cast<std::size_t>(n)) size <<= 1;
    std::vector<std::uint64_t> slots(size, 0);
    const std::size_t mask = size - 1;
    constexpr std::uint64_t high = ~std::uint64_t{0} << 32;
    std::vector<std::uint64_t> hashes(static_cast<std::size_t>(n));
    parallel_chunks(n, [&](i64 begin, i64 end) {
        for (i64 i = begin; i < end; ++i) hashes[i] = text_hash(entries[i]);
    });
    for (i64 i = 0; i < n; ++i) {
        const std::uint64_t h = hashes[i];
        for (std::size_t k = h & mask;; k = (k + 1) & mask) {
            const std::uint64_t slot = slots[k];
            if (slot == 0) {
                slots[k] = (h & high) | static_cast<std::uint64_t>(i + 1);
                break;
            }
            if ((slot & high) == (h & high) && same_text(entries[(slot & ~high) - 1], entries[i])) return 0;
        }
    }
    return 1;
}

}  // namespace vemo
