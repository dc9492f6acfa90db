// The trace function's event dispatch. Frames it sees a call event of are marked through f_trace:
// the hook also gets line and return events of frames entered before it was set, which a
// sys.settrace hook never sees, and ignores them.
#include "vemo/trace_function.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vemo {

namespace {

// 3.11's frame object, for the two fields written on nearly every call event; the layout is
// checked against the attribute protocol once before it is used (frame_fields_direct).
struct FrameFields311 {
    PyObject_HEAD
    PyFrameObject* f_back;
    void* f_frame;
    PyObject* f_trace;
    int f_lineno;
    char f_trace_lines;
    char f_trace_opcodes;
};

int direct_fields = -1;  // -1 unchecked, 0 use attributes, 1 use the layout

bool check_layout(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    auto* f = reinterpret_cast<FrameFields311*>(frame);
    PyObject* probe = PyTuple_New(0);
    if (probe == nullptr) return false;
    PyObject* saved = f->f_trace;
    Py_XINCREF(saved);
    const char saved_lines = f->f_trace_lines;
    bool ok = PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace", probe) == 0 && f->f_trace == probe;
    ok = ok && PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace_lines", Py_False) == 0 &&
         f->f_trace_lines == 0;
    ok = ok && PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace_lines", Py_True) == 0 &&
         f->f_trace_lines == 1;
    if (PyErr_Occurred()) PyErr_Clear();
    if (ok) {
        Py_XSETREF(f->f_trace, saved);
        f->f_trace_lines = saved_lines;
    } else {
        Py_XDECREF(saved);
    }
    Py_DECREF(probe);
    return ok;
#else
    (void)frame;
    return false;
#endif
}

bool direct(PyFrameObject* frame) {
    if (direct_fields < 0) direct_fields = check_layout(frame) ? 1 : 0;
    return direct_fields == 1;
}

// Borrowed-like read: whether the frame's f_trace is `mark`.
bool trace_is(PyFrameObject* frame, PyObject* mark) {
    if (direct(frame)) return reinterpret_cast<FrameFields311*>(frame)->f_trace == mark;
    PyObject* t = PyObject_GetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace");
    if (t == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(t);
    return t == mark;
}

void set_trace(PyFrameObject* frame, PyObject* value) {
    if (direct(frame)) {
        auto* f = reinterpret_cast<FrameFields311*>(frame);
        Py_XINCREF(value);
        Py_XSETREF(f->f_trace, value);
        return;
    }
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace", value ? value : Py_None) != 0)
        PyErr_Clear();
}

void set_trace_lines_off(PyFrameObject* frame) {
    if (direct(frame)) {
        reinterpret_cast<FrameFields311*>(frame)->f_trace_lines = 0;
        return;
    }
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace_lines", Py_False) != 0) PyErr_Clear();
}

constexpr int kAsyncFlags = CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE;

bool name_is(PyObject* name, const char* text, Py_ssize_t size) {
    return PyUnicode_GET_LENGTH(name) == size && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// The model hooks run at calls of these methods, whoever defines them.
bool is_model_hook(PyObject* name) {
    return name_is(name, "fit", 3) || name_is(name, "predict", 7) || name_is(name, "evaluate", 8);
}

PyObject* attr(PyObject* obj, const char* name) {
    PyObject* out = PyObject_GetAttrString(obj, name);
    if (out == nullptr) throw std::runtime_error(std::string("the scanner has no ") + name);
    return out;
}

struct CodeRef {
    PyCodeObject* code;
    explicit CodeRef(PyFrameObject* frame) : code(PyFrame_GetCode(frame)) {}
    ~CodeRef() { Py_DECREF(code); }
};

}  // namespace

LineWork line_work(std::uint16_t flags, bool lambda) {
    const bool names = !lambda && !(flags & line_flag::kListComprehension);
    return {names, names && (flags & line_flag::kInLoop) != 0, (flags & line_flag::kScopeTargets) != 0};
}

namespace {
Py_ssize_t modules_loaded() {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    return modules != nullptr && PyDict_Check(modules) ? PyDict_GET_SIZE(modules) : -1;
}
}  // namespace

TraceFunction::TraceFunction(PyObject* scanner) {
    guarded_ = attr(scanner, "_guarded");
    on_call_ = attr(scanner, "on_call");
    on_line_ = attr(scanner, "on_line");
    on_return_ = attr(scanner, "on_return");
    decisions_ = attr(scanner, "_code_decisions");
    if (!PyDict_Check(decisions_)) throw std::runtime_error("the scanner's decisions are not a dict");
    PyObject* parsers = attr(scanner, "parser_registry");
    parsers_get_ = PyObject_GetAttrString(parsers, "get");
    Py_DECREF(parsers);
    PyObject* store = attr(scanner, "scan_results");
    PyObject* index = PyObject_GetAttrString(store, "_index");
    Py_DECREF(store);
    if (index != nullptr) {
        index_has_ = PyObject_GetAttrString(index, "has");
        Py_DECREF(index);
    }
    scanner_ = Py_NewRef(scanner);
    modules_seen_ = modules_loaded();
    capture_types_ = PyObject_GetAttrString(scanner, "types_to_capture");
    if (PyObject* abc = PyImport_ImportModule("collections.abc")) {
        sequence_abc_ = PyObject_GetAttrString(abc, "Sequence");
        Py_DECREF(abc);
    }
    if (parsers_get_ == nullptr || index_has_ == nullptr || capture_types_ == nullptr || sequence_abc_ == nullptr) {
        drop_references();
        throw std::runtime_error("the scanner has no parser registry, store index or captured types");
    }
}

void TraceFunction::install(PyObject* self) {
    self_ = self;
    PyEval_SetTrace(&TraceFunction::callback, self);
}

void TraceFunction::drop_references() {
    Py_CLEAR(guarded_);
    Py_CLEAR(on_call_);
    Py_CLEAR(on_line_);
    Py_CLEAR(on_return_);
    Py_CLEAR(decisions_);
    Py_CLEAR(parsers_get_);
    Py_CLEAR(index_has_);
    Py_CLEAR(scanner_);
    Py_CLEAR(capture_types_);
    Py_CLEAR(sequence_abc_);
    entries_.clear();
    auto codes = std::move(held_codes_);
    held_codes_.clear();
    for (PyObject* code : codes) Py_DECREF(code);
    auto tables = std::move(tables_);
    tables_.clear();
    for (Table* table : tables) {
        PyBuffer_Release(&table->flags);
        PyBuffer_Release(&table->loop_ids);
        delete table;
    }
    lasting_ = nullptr;
    Py_CLEAR(lasting_owner_);
}

void TraceFunction::use_lasting(PyObject* owner, const std::unordered_map<PyObject*, bool>* decisions) {
    Py_XINCREF(owner);
    Py_XSETREF(lasting_owner_, owner);
    lasting_ = owner != nullptr ? decisions : nullptr;
}

int TraceFunction::traverse(visitproc visit, void* arg) {
    Py_VISIT(guarded_);
    Py_VISIT(on_call_);
    Py_VISIT(on_line_);
    Py_VISIT(on_return_);
    Py_VISIT(decisions_);
    Py_VISIT(parsers_get_);
    Py_VISIT(index_has_);
    Py_VISIT(scanner_);
    Py_VISIT(capture_types_);
    Py_VISIT(sequence_abc_);
    for (Table* table : tables_) {
        Py_VISIT(table->flags.obj);
        Py_VISIT(table->loop_ids.obj);
    }
    Py_VISIT(lasting_owner_);
    return 0;
}

void TraceFunction::fail(PyFrameObject* frame) {
    // as a sys.settrace hook whose function raised: unhook, and the error reaches the traced code
    PyEval_SetTrace(nullptr, nullptr);
    set_trace(frame, nullptr);
}

int TraceFunction::dispatch(PyFrameObject* frame, int what, PyObject* arg) {
    if (retired_ || guarded_ == nullptr) {
        // a thread that outlived its scan never writes into a later scan's store
        PyEval_SetTrace(nullptr, nullptr);
        return 0;
    }
    switch (what) {
        case PyTrace_CALL:
            return on_call(frame);
        case PyTrace_LINE:
            return trace_is(frame, self_) ? on_line(frame) : 0;
        case PyTrace_RETURN:
            return trace_is(frame, self_) ? on_return(frame, arg == nullptr ? Py_None : arg) : 0;
        default:
            return 0;
    }
}

// One guarded entry point: _guarded(frame, entry, frame[, arg]).
int TraceFunction::enter(int kind, PyFrameObject* frame, PyObject* entry, PyObject* arg) {
    if (guarded_ == nullptr) return 0;  // cleared by the collector while a Python call ran
    ++python_calls[kind];
    PyObject* f = reinterpret_cast<PyObject*>(frame);
    PyObject* args[] = {f, entry, f, arg};
    PyObject* out = PyObject_Vectorcall(guarded_, args, arg == nullptr ? 3 : 4, nullptr);
    if (out == nullptr) {
        fail(frame);
        return -1;
    }
    Py_DECREF(out);
    return 0;
}

TraceFunction::Entry* TraceFunction::entry_of(PyCodeObject* code) {
    const auto key = reinterpret_cast<std::uint64_t>(code);
    if (Entry* found = entries_.find(key)) return found;
    std::int8_t decision = -1;
    if (lasting_ != nullptr) {
        // by address: hashing a code object hashes its constants, names and line table
        const auto kept = lasting_->find(reinterpret_cast<PyObject*>(code));
        if (kept != lasting_->end()) decision = kept->second ? 1 : 0;
    }
    if (decision < 0) {
        PyObject* known = PyDict_GetItemWithError(decisions_, reinterpret_cast<PyObject*>(code));
        if (known == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        decision = known == Py_True ? 1 : 0;
    }
    Py_INCREF(code);  // held, so the address names this code object while its entry lives
    held_codes_.push_back(reinterpret_cast<PyObject*>(code));
    return entries_.try_emplace(key, Entry{decision, -1, reinterpret_cast<PyObject*>(code)}).first;
}

int TraceFunction::on_call(PyFrameObject* frame) {
    set_trace(frame, self_);
    CodeRef code(frame);
    const Entry* entry = entry_of(code.code);
    if (entry != nullptr && entry->decision == 0 && !is_model_hook(code.code->co_name)) {
        set_trace_lines_off(frame);
        return 0;
    }
    return enter(0, frame, on_call_, nullptr);
}

int TraceFunction::table_of(Entry* entry, PyFrameObject* frame) {
    if (entry->table >= 0) return entry->table;
    // the registry's lock may let another traced thread run and grow the map: look the entry up again
    const auto key = reinterpret_cast<std::uint64_t>(entry->code);
    PyObject* f = reinterpret_cast<PyObject*>(frame);
    PyObject* parser = PyObject_Vectorcall(parsers_get_, &f, 1, nullptr);
    if (parser == nullptr) {
        PyErr_Clear();
        return -1;
    }
    int found = -1;
    if (parser != Py_None) {
        PyObject* tables = PyObject_GetAttrString(parser, "line_tables");
        PyObject* flags = tables && tables != Py_None ? PyObject_GetAttrString(tables, "flags") : nullptr;
        PyObject* loops = tables && tables != Py_None ? PyObject_GetAttrString(tables, "loop_ids") : nullptr;
        if (flags != nullptr && loops != nullptr) {
            // one table per parser: the flags array stands for it
            for (std::size_t i = 0; i < tables_.size() && found < 0; ++i)
                if (tables_[i]->flags.obj == flags) found = static_cast<int>(i);
            if (found < 0) {
                auto* table = new Table();
                const bool ok = PyObject_GetBuffer(flags, &table->flags, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0 &&
                                PyObject_GetBuffer(loops, &table->loop_ids, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0 &&
                                table->flags.itemsize == 2 && table->loop_ids.itemsize == 4 &&
                                table->flags.len / 2 == table->loop_ids.len / 4;
                if (ok) {
                    found = static_cast<int>(tables_.size());
                    tables_.push_back(table);
                } else {
                    if (table->flags.obj) PyBuffer_Release(&table->flags);
                    if (table->loop_ids.obj) PyBuffer_Release(&table->loop_ids);
                    delete table;
                }
            }
        }
        Py_XDECREF(flags);
        Py_XDECREF(loops);
        Py_XDECREF(tables);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(parser);
    if (Entry* again = entries_.find(key)) again->table = found;
    return found;
}

// 1 when a local's value has a stored state, 0 when none has, -1 when it cannot tell.
int TraceFunction::any_local_stored(PyFrameObject* frame) {
    PyObject* locals = PyFrame_GetLocals(frame);
    if (locals == nullptr) {
        PyErr_Clear();
        return -1;
    }
    int verdict = 0;
    if (PyDict_Check(locals)) {
        PyObject *name, *value;
        Py_ssize_t at = 0;
        while (verdict == 0 && PyDict_Next(locals, &at, &name, &value)) {
            PyObject* id = PyLong_FromVoidPtr(value);
            if (id == nullptr) {
                verdict = -1;
                break;
            }
            PyObject* has = PyObject_Vectorcall(index_has_, &id, 1, nullptr);
            Py_DECREF(id);
            if (has == nullptr) {
                verdict = -1;
                break;
            }
            if (has == Py_True) verdict = 1;
            Py_DECREF(has);
        }
    } else {
        verdict = -1;
    }
    Py_DECREF(locals);
    if (PyErr_Occurred()) PyErr_Clear();
    return verdict;
}

int TraceFunction::on_line(PyFrameObject* frame) {
    CodeRef code(frame);
    Entry* entry = entry_of(code.code);
    if (entry == nullptr) return enter(1, frame, on_line_, nullptr);
    if (entry->decision == 0) return 0;
    const int t = table_of(entry, frame);
    if (t < 0) return enter(1, frame, on_line_, nullptr);
    Table& table = *tables_[static_cast<std::size_t>(t)];
    const int line = PyFrame_GetLineNumber(frame);
    const Py_ssize_t size = table.flags.len / 2;
    const std::uint16_t flags = line >= 0 && line < size ? static_cast<const std::uint16_t*>(table.flags.buf)[line] : 0;
    const LineWork work = line_work(flags, name_is(code.code->co_name, "<lambda>", 8));
    if (work.unstructured) return enter(1, frame, on_line_, nullptr);
    if (work.loop) {
        const std::int32_t loop = static_cast<const std::int32_t*>(table.loop_ids.buf)[line];
        if (loop >= 0) {
            if (static_cast<std::size_t>(loop) >= table.loops_seen.size()) table.loops_seen.resize(loop + 1, 0);
            if (!table.loops_seen[static_cast<std::size_t>(loop)]) {
                table.loops_seen[static_cast<std::size_t>(loop)] = 1;
                return enter(1, frame, on_line_, nullptr);
            }
        }
    }
    if (work.names_pass && any_local_stored(frame) != 0) return enter(1, frame, on_line_, nullptr);
    return 0;
}

// A script that imported modules may have brought in a library whose types register by name: the
// captured types are read again from the scanner then, and kept as they were if that fails.
void TraceFunction::refresh_capture_types() {
    const Py_ssize_t loaded = modules_loaded();
    if (loaded == modules_seen_) return;
    PyObject* types = PyObject_GetAttrString(scanner_, "types_to_capture");
    if (types == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_SETREF(capture_types_, types);
    modules_seen_ = loaded;
}

// Whether a returned value holds something the return capture takes when the receiving line assigns
// to no capture target: an instance of a captured type, walked through lists, tuples and sets
// (text, mappings and generators are not walked; a container met again is not walked twice). Any
// other sequence, and any failure, is left to Python.
bool TraceFunction::return_has_work(PyObject* value) {
    refresh_capture_types();
    std::vector<PyObject*> stack{value};
    FlatMap<std::uint64_t, char, U64Hash> expanded;
    // borrowed items stay alive: every container walked is held by the returned value
    while (!stack.empty()) {
        PyObject* v = stack.back();
        stack.pop_back();
        if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v))
            continue;
        const int captured = PyObject_IsInstance(v, capture_types_);
        if (captured != 0) {
            if (captured < 0) PyErr_Clear();
            return true;
        }
        if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyAnySet_CheckExact(v)) {
            if (!expanded.try_emplace(reinterpret_cast<std::uint64_t>(v), 1).second) continue;
            if (PyList_CheckExact(v)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) stack.push_back(PyList_GET_ITEM(v, i));
            } else if (PyTuple_CheckExact(v)) {
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) stack.push_back(PyTuple_GET_ITEM(v, i));
            } else {
                Py_ssize_t pos = 0;
                PyObject* item;
                Py_hash_t hash;
                while (_PySet_NextEntry(v, &pos, &item, &hash)) stack.push_back(item);
            }
            continue;
        }
        if (PyAnySet_Check(v)) return true;
        const int sequence = PyObject_IsInstance(v, sequence_abc_);
        if (sequence != 0) {
            if (sequence < 0) PyErr_Clear();
            return true;
        }
    }
    return false;
}

int TraceFunction::on_return(PyFrameObject* frame, PyObject* arg) {
    CodeRef code(frame);
    if (code.code->co_flags & kAsyncFlags) return enter(2, frame, on_return_, arg);  // the caller is found by task
    PyFrameObject* back = PyFrame_GetBack(frame);
    if (back == nullptr) return 0;
    CodeRef back_code(back);
    Entry* entry = entry_of(back_code.code);
    if (entry != nullptr && entry->decision == 0) {
        Py_DECREF(back);
        return 0;
    }
    // None stands for the receiver of a method that changed it in place: Python looks at its locals
    bool work = entry == nullptr || arg == Py_None;
    if (!work) {
        const int t = table_of(entry, back);
        if (t < 0) {
            work = true;
        } else {
            const Table& table = *tables_[static_cast<std::size_t>(t)];
            const int line = PyFrame_GetLineNumber(back);
            const std::uint16_t flags =
                line >= 0 && line < table.flags.len / 2 ? static_cast<const std::uint16_t*>(table.flags.buf)[line] : 0;
            work = (flags & line_flag::kLineTargets) != 0 || return_has_work(arg);
        }
    }
    Py_DECREF(back);
    return work ? enter(2, frame, on_return_, arg) : 0;
}

}  // namespace vemo
