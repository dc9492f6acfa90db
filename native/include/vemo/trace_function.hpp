// The trace function: a C-level hook that dispatches call, line and return events of a scanned
// script and enters the scanner's Python entry points only for events with capture work.
//
// Everything here runs under the GIL, inside the interpreter's trace callback.
#pragma once
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vemo/tracer.hpp"

namespace vemo {

// Bits of the parser's per-line flags that decide whether a line has capture work.
namespace line_flag {
constexpr std::uint16_t kListComprehension = 1 << 5;
constexpr std::uint16_t kInLoop = 1 << 6;
constexpr std::uint16_t kLineTargets = 1 << 8;
constexpr std::uint16_t kScopeTargets = 1 << 9;
}  // namespace line_flag

// What a line event needs, from its flags alone. `names_pass`: the locals get names (their states
// must be looked up); `loop`: the enclosing loop's variables are recorded; `unstructured`: the
// scope's targets may become states.
struct LineWork {
    bool names_pass, loop, unstructured;
};
LineWork line_work(std::uint16_t flags, bool lambda);

class TraceFunction {
   public:
    // `scanner` provides the entry points (_guarded, on_call, on_line, on_return), the
    // per-code-object decisions dict, the parser registry and the store's index.
    explicit TraceFunction(PyObject* scanner);
    TraceFunction(const TraceFunction&) = delete;
    TraceFunction& operator=(const TraceFunction&) = delete;
    ~TraceFunction() { drop_references(); }

    // Hooks the calling thread; `self` is the Python object wrapping this one, the mark of the
    // frames it accepts.
    void install(PyObject* self);
    // Decisions per code object that outlast a scan (held by `owner`), read before the scanner's
    // own decisions of this run: a code object decided in an earlier scan never enters Python.
    void use_lasting(PyObject* owner, const std::unordered_map<PyObject*, bool>* decisions);
    // A thread still traced after this is retired unhooks itself at its next event.
    void retire() { retired_ = true; }
    bool retired() const { return retired_; }

    static int callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
    int dispatch(PyFrameObject* frame, int what, PyObject* arg);

    // Counters of the events that entered Python, by kind (call, line, return), for tests.
    std::uint64_t python_calls[3] = {0, 0, 0};

    int traverse(visitproc visit, void* arg);
    void drop_references();

   private:
    struct Table {
        Py_buffer flags{}, loop_ids{};
        std::vector<char> loops_seen;
    };
    struct Entry {
        std::int8_t decision;  // 1 user code, 0 not
        std::int32_t table;    // index into tables_, -1 until the parser is known
        PyObject* code;        // held
    };

    int on_call(PyFrameObject* frame);
    int on_line(PyFrameObject* frame);
    int on_return(PyFrameObject* frame, PyObject* arg);
    int enter(int kind, PyFrameObject* frame, PyObject* entry, PyObject* arg);
    Entry* entry_of(PyCodeObject* code);
    int table_of(Entry* entry, PyFrameObject* frame);
    int any_local_stored(PyFrameObject* frame);
    bool return_has_work(PyObject* value);
    void refresh_capture_types();
    void fail(PyFrameObject* frame);

    PyObject* self_ = nullptr;  // borrowed: frames and the thread state hold it while it is in use
    PyObject *guarded_ = nullptr, *on_call_ = nullptr, *on_line_ = nullptr, *on_return_ = nullptr;
    PyObject *decisions_ = nullptr, *parsers_get_ = nullptr, *index_has_ = nullptr;
    PyObject *scanner_ = nullptr, *capture_types_ = nullptr, *sequence_abc_ = nullptr;
    Py_ssize_t modules_seen_ = -1;  // size of sys.modules when capture_types_ was read
    FlatMap<std::uint64_t, Entry, U64Hash> entries_;
    std::vector<PyObject*> held_codes_;
    std::vector<Table*> tables_;
    PyObject* lasting_owner_ = nullptr;
    const std::unordered_map<PyObject*, bool>* lasting_ = nullptr;
    bool retired_ = false;
};

}  // namespace vemo
