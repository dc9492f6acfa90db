// Text-column kernels of the mixed-datatype checks. Entries are read in place from a NumPy
// object array; every str is held by a reference while the GIL is released.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "vemo/np_out.hpp"
#include "vemo/text.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

class ObjectColumn {
   public:
    explicit ObjectColumn(nb::handle values) {
        Py_buffer view;
        if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) throw nb::python_error();
        try {
            gather(view);
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
        PyBuffer_Release(&view);
    }
    ObjectColumn(const ObjectColumn&) = delete;
    ObjectColumn& operator=(const ObjectColumn&) = delete;
    ~ObjectColumn() {  // the GIL is held again by then
        for (PyObject* o : held_) Py_DECREF(o);
    }

    const TextEntry* data() const { return entries_.data(); }
    std::int64_t size() const { return static_cast<std::int64_t>(entries_.size()); }

   private:
    void gather(const Py_buffer& view) {
        if (view.ndim != 1 || view.itemsize != sizeof(PyObject*) || !view.format || std::strcmp(view.format, "O") != 0)
            throw nb::type_error("expected a one-dimensional NumPy array of objects");
        const Py_ssize_t n = view.shape[0], stride = view.strides[0];
        entries_.resize(static_cast<std::size_t>(n));
        held_.reserve(static_cast<std::size_t>(n));
        const char* base = static_cast<const char*>(view.buf);
        constexpr Py_ssize_t ahead = 16;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i + ahead < n) __builtin_prefetch(*reinterpret_cast<PyObject* const*>(base + (i + ahead) * stride));
            PyObject* o = *reinterpret_cast<PyObject* const*>(base + i * stride);
            TextEntry& e = entries_[static_cast<std::size_t>(i)];
            if (o == nullptr) continue;
            if (PyUnicode_Check(o)) {
#if PY_VERSION_HEX < 0x030C0000
                if (PyUnicode_READY(o) != 0) throw nb::python_error();
#endif
                Py_INCREF(o);
                held_.push_back(o);
                e.kind = EntryKind::Text;
                e.exact_str = PyUnicode_CheckExact(o);
                e.length = PyUnicode_GET_LENGTH(o);
                e.width = static_cast<std::uint8_t>(PyUnicode_KIND(o));
                e.data = PyUnicode_DATA(o);
            } else if (o == Py_None) {
                e.kind = EntryKind::None;
            } else if (PyFloat_Check(o)) {
                e.kind = std::isnan(PyFloat_AS_DOUBLE(o)) ? EntryKind::FloatNaN : EntryKind::Float;
            } else if (PyLong_CheckExact(o)) {
                int overflow = 0;
                PyLong_AsLongLongAndOverflow(o, &overflow);
                e.kind = overflow ? EntryKind::Other : EntryKind::Int;
            }
        }
    }

    std::vector<TextEntry> entries_;
    std::vector<PyObject*> held_;
};

using CodeKernel = void (*)(const TextEntry*, std::int64_t, std::int8_t*);

nb::object codes(nb::handle values, CodeKernel kernel) {
    ObjectColumn column(values);
    std::int8_t* out;
    nb::object result = new_array<std::int8_t>(static_cast<std::size_t>(column.size()), &out);
    {
        nb::gil_scoped_release release;
        kernel(column.data(), column.size(), out);
    }
    return result;
}

std::u32string code_points(nb::handle text) {
    PyObject* o = text.ptr();
    if (!PyUnicode_Check(o)) throw nb::type_error("month names must be str");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    std::u32string out(static_cast<std::size_t>(n), 0);
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = PyUnicode_READ_CHAR(o, i);
    return out;
}

MonthNames month_names(nb::handle alternatives, nb::handle lookup) {
    MonthNames m;
    for (nb::handle name : alternatives) m.alternatives.push_back(code_points(name));
    for (nb::handle name : lookup) m.lookup.push_back(code_points(name));
    return m;
}

nb::object py_date_format_codes(nb::handle values, nb::handle formats, nb::tuple full, nb::tuple abbreviated,
                                nb::dict fixes) {
    DateFormats spec;
    for (nb::handle format : formats) {
        std::vector<DateElement> elements;
        for (nb::handle item : format) {
            auto t = nb::cast<nb::tuple>(item);
            const int part = nb::cast<int>(t[0]);
            if (part < 0 || part > static_cast<int>(DatePart::AbbrMonthName))
                throw nb::value_error("unknown date format element");
            elements.push_back({static_cast<DatePart>(part), nb::cast<std::uint32_t>(t[1])});
        }
        spec.formats.push_back(std::move(elements));
    }
    if (spec.formats.size() > 120) throw nb::value_error("too many date formats");
    spec.full = month_names(full[0], full[1]);
    spec.abbreviated = month_names(abbreviated[0], abbreviated[1]);
    for (auto [key, value] : fixes) {
        auto& forms = spec.fixes[nb::cast<std::uint32_t>(key)];
        for (nb::handle v : value) forms.push_back(nb::cast<std::uint32_t>(v));
    }
    ObjectColumn column(values);
    std::int8_t* out;
    nb::object result = new_array<std::int8_t>(static_cast<std::size_t>(column.size()), &out);
    {
        nb::gil_scoped_release release;
        date_format_codes(column.data(), column.size(), spec, out);
    }
    return result;
}

std::tuple<nb::object, nb::object, std::int64_t> py_separator_counts(nb::handle values) {
    ObjectColumn column(values);
    SeparatorCounts counts;
    {
        nb::gil_scoped_release release;
        counts = separator_counts(column.data(), column.size());
    }
    std::int64_t *chars, *entries;
    nb::object c = new_array<std::int64_t>(counts.chars.size(), &chars);
    nb::object e = new_array<std::int64_t>(counts.entries.size(), &entries);
    for (std::size_t i = 0; i < counts.chars.size(); ++i) {
        chars[i] = counts.chars[i];
        entries[i] = counts.entries[i];
    }
    return {c, e, counts.not_text};
}

int py_distinct_texts(nb::handle values) {
    ObjectColumn column(values);
    nb::gil_scoped_release release;
    return distinct_texts(column.data(), column.size());
}

}  // namespace

void register_text(nb::module_& m) {
    m.def("text_date_format_codes", &py_date_format_codes, nb::arg("values"), nb::arg("formats"),
          nb::arg("full_months"), nb::arg("abbreviated_months"), nb::arg("case_fixes"),
          "Per entry of an object array: index of the first format strptime reads it with, len(formats) "
          "when none does, -1 when the entry is not a str.\n"
          "formats: lists of (part, code point); months: (alternatives in regex order, names by number).");
    m.def("text_separator_counts", &py_separator_counts, nb::arg("values"),
          "(characters outside [a-zA-Z0-9], number of entries holding each, number of entries that are not str)");
    m.def(
        "text_uuid_codes", [](nb::handle v) { return codes(v, uuid_codes); }, nb::arg("values"),
        "1 where uuid.UUID(entry, version=4) succeeds, 0 where it fails, -1 where the entry is not a str.");
    m.def(
        "text_integral_codes", [](nb::handle v) { return codes(v, integral_text_codes); }, nb::arg("values"),
        "1 where float(entry) is finite and integral, 0 where not, -1 where the entry is not a str.");
    m.def(
        "text_utf8_codes", [](nb::handle v) { return codes(v, utf8_codes); }, nb::arg("values"),
        "1 where entry.encode('utf-8') succeeds, 0 where it fails, -1 where the entry is not a str.");
    m.def(
        "text_email_codes", [](nb::handle v) { return codes(v, email_codes); }, nb::arg("values"),
        "1 where the e-mail pattern matches the entry, 0 where not, -1 where the entry is not a str.");
    m.def(
        "text_case_codes", [](nb::handle v) { return codes(v, case_codes); }, nb::arg("values"),
        "entry.isupper() + 2 * entry.islower(), -1 where the entry is not a str.");
    m.def(
        "text_number_codes", [](nb::handle v) { return codes(v, number_codes); }, nb::arg("values"),
        "pandas.to_numeric(errors='coerce') where certain: 1 a number, 0 NaN; -1 an undecided str, -2 another "
        "undecided object.");
    m.def(
        "text_datetime_codes", [](nb::handle v) { return codes(v, iso_datetime_codes); }, nb::arg("values"),
        "pandas.to_datetime(errors='coerce', format='mixed') where certain: 1 a time, 0 NaT; -1 an undecided "
        "str, -2 another undecided object.");
    m.def("text_distinct", &py_distinct_texts, nb::arg("values"),
          "1 when no two entries are equal, 0 when two are, -1 when an entry is not exactly a str.");
}

}  // namespace vemo
