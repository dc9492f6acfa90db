// The registry's user-code decisions per code object, kept across scans. The trace function reads
// them as well: a code object decided in an earlier scan is decided in one lookup.
#pragma once
#include <Python.h>
#include <frameobject.h>
#include <nanobind/nanobind.h>

#include <unordered_map>

namespace nb = nanobind;

namespace vemo {

// Decisions per code object, in front of the registry's per-file map. Holds each code object, so an
// address is never reused by another code object while its decision is kept.
class UserCodeCache {
   public:
    UserCodeCache() = default;
    UserCodeCache(const UserCodeCache&) = delete;
    UserCodeCache& operator=(const UserCodeCache&) = delete;
    ~UserCodeCache() { clear(); }

    nb::object get(nb::handle frame) const {
        nb::object code = code_of(frame);
        const auto it = decisions_.find(code.ptr());
        if (it == decisions_.end()) return nb::none();
        return nb::bool_(it->second);
    }

    // Keeps the decision when the code object's file name always canonicalises the same way: an
    // absolute path or a bracketed pseudo-name other than "<string>" (whose name comes from the
    // frame's globals). Returns whether it was kept.
    bool put(nb::handle frame, bool decision) {
        nb::object code = code_of(frame);
        if (!cacheable(reinterpret_cast<PyCodeObject*>(code.ptr())->co_filename)) return false;
        const auto [it, added] = decisions_.try_emplace(code.ptr(), decision);
        if (added)
            Py_INCREF(code.ptr());
        else
            it->second = decision;
        return true;
    }

    void clear() {
        auto held = std::move(decisions_);
        decisions_.clear();
        for (auto& [code, _] : held) Py_DECREF(code);
    }

    std::size_t size() const { return decisions_.size(); }

    // Read by the trace function, under the GIL, as a scan's first word on a code object.
    const std::unordered_map<PyObject*, bool>& decisions() const { return decisions_; }

   private:
    static nb::object code_of(nb::handle frame) {
        if (!PyFrame_Check(frame.ptr())) throw nb::type_error("expected a frame");
        return nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
    }

    static bool cacheable(PyObject* filename) {
        if (!PyUnicode_Check(filename)) return false;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(filename);
        if (n == 0) return false;
        const Py_UCS4 first = PyUnicode_READ_CHAR(filename, 0);
        if (first == '/') return true;
        if (first != '<' || PyUnicode_READ_CHAR(filename, n - 1) != '>') return false;
        return PyUnicode_CompareWithASCIIString(filename, "<string>") != 0;
    }

    std::unordered_map<PyObject*, bool> decisions_;
};

}  // namespace vemo
