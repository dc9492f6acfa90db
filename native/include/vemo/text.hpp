// Text kernels: scalars rendered exactly as the host interpreter's str() does (so row texts hash
// the same in C++), and per-entry tests of text columns.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vemo {

// str(float): shortest round-trip digits; fixed notation for -4 < exponent10 + 1 <= 16, else d.ddde+XX.
void append_py_float(std::string& out, double v);
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);
// str(pandas.Timestamp) of a naive datetime given in ticks of 1/ticks_per_second s; INT64_MIN is NaT.
void append_timestamp(std::string& out, std::int64_t value, std::int64_t ticks_per_second);

}  // namespace vemo

// ---- Per-entry tests of text columns (the mixed-datatype checks) ----
//
// Entries are read as the interpreter stores a str: code units of 1, 2 or 4 bytes. Character
// classes (digits, white space, letter case) come from the interpreter's own Unicode tables, so
// the answers follow str methods and the regular-expression engine exactly.

namespace vemo {

enum class EntryKind : std::uint8_t { Text, None, FloatNaN, Float, Int, Other };

struct TextEntry {
    const void* data = nullptr;  // Text only
    std::int64_t length = 0;     // in code points
    std::uint8_t width = 0;      // bytes per code point: 1, 2 or 4
    EntryKind kind = EntryKind::Other;
    bool exact_str = false;  // str itself, not a subclass
};

// Lower-case forms that the regex engine treats as the same letter under IGNORECASE
// (beyond the simple lower-case mapping), keyed by the lower-case form.
using CaseFixes = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

enum class DatePart : std::uint8_t { Literal, Space, Day, Month, Year2, Year4, MonthName, AbbrMonthName };

struct DateElement {
    DatePart part;
    std::uint32_t literal = 0;  // Literal only
};

struct MonthNames {
    std::vector<std::u32string> alternatives;  // in the order the regex tries them
    std::vector<std::u32string> lookup;        // position = month number (0 is never a month)
};

struct DateFormats {
    std::vector<std::vector<DateElement>> formats;
    MonthNames full, abbreviated;
    CaseFixes fixes;
};

// Index of the first format that strptime reads the entry with, formats.size() when none
// does, -1 for an entry that is not text.
void date_format_codes(const TextEntry* entries, std::int64_t n, const DateFormats& formats, std::int8_t* out);

struct SeparatorCounts {
    std::vector<std::uint32_t> chars;  // every character outside [a-zA-Z0-9] that occurs
    std::vector<std::int64_t> entries;  // the number of entries holding it
    std::int64_t not_text = 0;
};
SeparatorCounts separator_counts(const TextEntry* entries, std::int64_t n);

// 1/0 per text entry, -1 for an entry that is not text:
// uuid.UUID(entry, version=4) succeeds
void uuid_codes(const TextEntry* entries, std::int64_t n, std::int8_t* out);
// float(entry) is finite and integral
void integral_text_codes(const TextEntry* entries, std::int64_t n, std::int8_t* out);
// entry.encode("utf-8") succeeds
void utf8_codes(const TextEntry* entries, std::int64_t n, std::int8_t* out);
// re.match(EMAIL_PATTERN, entry) succeeds
void email_codes(const TextEntry* entries, std::int64_t n, std::int8_t* out);
// bit 0: entry.isupper(), bit 1: entry.islower(); -1 for an entry that is not text
void case_codes(const TextEntry* entries, std::int64_t n, std::int8_t* out);

// Entries whose outcome in pandas is certain without asking it: 1 a number (to_numeric) or a
// point in time (to_datetime, mixed formats), 0 a missing result; when only pandas can tell,
// -1 for a str and -2 for any other object.
void number_codes(const TextEntry* entries, std::int64_t n, std::int8_t* out);
void iso_datetime_codes(const TextEntry* entries, std::int64_t n, std::int8_t* out);

// 1 when no two entries are equal, 0 when two are, -1 when an entry is not exactly a str.
int distinct_texts(const TextEntry* entries, std::int64_t n);

}  // namespace vemo
