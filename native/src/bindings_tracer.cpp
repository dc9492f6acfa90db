// Python side of the tracer family. Every call keeps the GIL (see tracer.hpp): the index shadows the
// store's dict and the user-code cache shadows the registry's map, each changed in the same locked
// step as what it shadows, and both hand back Python objects.
#include <Python.h>
#include <frameobject.h>
#include <nanobind/nanobind.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "vemo/tracer.hpp"
#include "vemo/user_code_cache.hpp"

namespace nb = nanobind;

namespace vemo {
namespace {

// UTF-8 of a str; lone surrogates pass through so that equal texts always give equal bytes.
std::string utf8_text(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, static_cast<std::size_t>(size));
    PyErr_Clear();
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// An object id as the index keys it; false when no stored key can hold it (not a non-negative int
// below 2**64), which a lookup answers with "not found".
bool object_key(nb::handle object_id, std::uint64_t* out) {
    if (!PyLong_Check(object_id.ptr())) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(object_id.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *out = v;
    return true;
}

class PyStoreIndex {
   public:
    void rebuild(nb::dict objects) {
        index_.clear();
        states_.clear();
        PyObject *key, *state;
        Py_ssize_t at = 0;
        while (PyDict_Next(objects.ptr(), &at, &key, &state)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) throw nb::type_error("store keys are (object id, stack)");
            std::uint64_t oid;
            if (!object_key(PyTuple_GET_ITEM(key, 0), &oid)) throw nb::value_error("object ids are non-negative ints");
            index_.append(oid, intern(PyTuple_GET_ITEM(key, 1)));
            states_.push_back(nb::borrow(state));
        }
    }

    // Stores the state under its key when the key is new (result None), else returns the stored one.
    nb::object add(nb::handle object_id, nb::handle stack, nb::handle state) {
        std::uint64_t oid;
        if (!object_key(object_id, &oid)) throw nb::value_error("object ids are non-negative ints");
        const std::uint32_t node = intern(stack);
        const std::int64_t pos = index_.find(oid, node);
        if (pos != StoreIndex::kNone) return states_[static_cast<std::size_t>(pos)];
        index_.append(oid, node);
        states_.push_back(nb::borrow(state));
        return nb::none();
    }

    void replace(nb::handle object_id, nb::handle stack, nb::handle state) {
        const std::int64_t pos = exact(object_id, stack);
        if (pos == StoreIndex::kNone) throw nb::key_error("no entry under this key");
        states_[static_cast<std::size_t>(pos)] = nb::borrow(state);
    }

    nb::object get(nb::handle object_id, nb::handle stack) const {
        const std::int64_t pos = exact(object_id, stack);
        return pos == StoreIndex::kNone ? nb::none() : states_[static_cast<std::size_t>(pos)];
    }

    nb::list candidates(nb::handle object_id) const {
        nb::list out;
        for (std::uint32_t pos = first_of(object_id); pos != StoreIndex::kEnd; pos = index_.next(pos))
            out.append(states_[pos]);
        return out;
    }

    nb::object first(nb::handle object_id) const {
        const std::uint32_t pos = first_of(object_id);
        return pos == StoreIndex::kEnd ? nb::none() : states_[pos];
    }

    bool has(nb::handle object_id) const { return first_of(object_id) != StoreIndex::kEnd; }

    nb::object best(nb::handle object_id, nb::handle stack, nb::handle kind, bool fallback) const {
        std::uint64_t oid;
        if (!object_key(object_id, &oid) || index_.first(oid) == StoreIndex::kEnd) return nb::none();
        const std::vector<std::uint32_t> path = prefix_path(stack);
        const std::int64_t pos = index_.best(oid, path, trie_, fallback, [&](std::uint32_t p) {
            if (kind.is_none()) return true;
            const int is = PyObject_IsInstance(states_[p].ptr(), kind.ptr());
            if (is < 0) throw nb::python_error();
            return is == 1;
        });
        return pos == StoreIndex::kNone ? nb::none() : states_[static_cast<std::size_t>(pos)];
    }

    nb::object last_with_function(nb::handle func_name) const {
        if (!PyUnicode_Check(func_name.ptr())) throw nb::type_error("function names are str");
        const auto it = by_function_.find(utf8_text(func_name.ptr()));
        if (it == by_function_.end()) return nb::none();
        std::vector<char> matches(element_count_, 0);
        for (std::uint32_t element : it->second) matches[element] = 1;
        const std::int64_t pos = index_.last_holding(matches, trie_);
        return pos == StoreIndex::kNone ? nb::none() : states_[static_cast<std::size_t>(pos)];
    }

    std::size_t size() const { return states_.size(); }

    int traverse(visitproc visit, void* arg) {
        for (const nb::object& s : states_) Py_VISIT(s.ptr());
        Py_VISIT(element_ids_.ptr());
        Py_VISIT(stack_nodes_.ptr());
        return 0;
    }
    void drop_references() {
        index_.clear();
        states_.clear();
    }

   private:
    std::uint32_t find_element(PyObject* element) const {
        PyObject* found = PyDict_GetItemWithError(element_ids_.ptr(), element);
        if (found != nullptr) return static_cast<std::uint32_t>(PyLong_AsUnsignedLong(found));
        if (PyErr_Occurred()) throw nb::python_error();
        return StackTrie::kMissing;
    }

    std::uint32_t element_id(PyObject* element) {
        const std::uint32_t known = find_element(element);
        if (known != StackTrie::kMissing) return known;
        const auto id = static_cast<std::uint32_t>(element_count_++);
        nb::object value = nb::steal(PyLong_FromUnsignedLong(id));
        if (PyDict_SetItem(element_ids_.ptr(), element, value.ptr()) != 0) throw nb::python_error();
        // only text elements name a function
        if (PyUnicode_Check(element)) {
            const std::string text = utf8_text(element);
            by_function_[std::string(element_function_name(text))].push_back(id);
        }
        return id;
    }

    // Stacks come back as the same tuples again and again (the stack builder caches them per frame):
    // a whole tuple maps to its node in one dict lookup before any element is looked at.
    std::uint32_t known_stack(PyObject* stack) const {
        if (!PyTuple_CheckExact(stack)) return StackTrie::kMissing;
        PyObject* found = PyDict_GetItemWithError(stack_nodes_.ptr(), stack);
        if (found != nullptr) return static_cast<std::uint32_t>(PyLong_AsUnsignedLong(found));
        if (PyErr_Occurred()) throw nb::python_error();
        return StackTrie::kMissing;
    }

    std::uint32_t intern(nb::handle stack) {
        const std::uint32_t known = known_stack(stack.ptr());
        if (known != StackTrie::kMissing) return known;
        const std::uint32_t node = intern_elements(stack);
        if (PyTuple_CheckExact(stack.ptr())) {
            nb::object value = nb::steal(PyLong_FromUnsignedLong(node));
            if (PyDict_SetItem(stack_nodes_.ptr(), stack.ptr(), value.ptr()) != 0) throw nb::python_error();
        }
        return node;
    }

    std::uint32_t intern_elements(nb::handle stack) {
        nb::object seq = nb::steal(PySequence_Fast(stack.ptr(), "a function stack is a sequence"));
        if (!seq.is_valid()) throw nb::python_error();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        std::uint32_t node = StackTrie::kRoot;
        for (Py_ssize_t i = 0; i < n; ++i) node = trie_.intern_child(node, element_id(items[i]));
        return node;
    }

    // path[d] = node of the request's first d elements, kMissing once a prefix was never interned
    std::vector<std::uint32_t> prefix_path(nb::handle stack) const {
        std::uint32_t node = known_stack(stack.ptr());
        if (node != StackTrie::kMissing) {
            std::vector<std::uint32_t> path(trie_.depth(node) + 1);
            for (std::size_t d = path.size(); d-- > 0; node = trie_.parent(node)) path[d] = node;
            return path;
        }
        nb::object seq = nb::steal(PySequence_Fast(stack.ptr(), "a function stack is a sequence"));
        if (!seq.is_valid()) throw nb::python_error();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        std::vector<std::uint32_t> path(static_cast<std::size_t>(n) + 1, StackTrie::kMissing);
        node = StackTrie::kRoot;
        path[0] = node;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const std::uint32_t element = find_element(items[i]);
            if (element == StackTrie::kMissing) break;
            node = trie_.find_child(node, element);
            if (node == StackTrie::kMissing) break;
            path[static_cast<std::size_t>(i) + 1] = node;
        }
        return path;
    }

    std::int64_t exact(nb::handle object_id, nb::handle stack) const {
        std::uint64_t oid;
        if (!object_key(object_id, &oid) || index_.first(oid) == StoreIndex::kEnd) return StoreIndex::kNone;
        const std::vector<std::uint32_t> path = prefix_path(stack);
        return path.back() == StackTrie::kMissing ? StoreIndex::kNone : index_.find(oid, path.back());
    }

    std::uint32_t first_of(nb::handle object_id) const {
        std::uint64_t oid;
        return object_key(object_id, &oid) ? index_.first(oid) : StoreIndex::kEnd;
    }

    StackTrie trie_;
    StoreIndex index_;
    std::vector<nb::object> states_;  // per position: the stored state itself
    nb::dict element_ids_;            // element -> id, by Python equality as the dict's keys compare
    nb::dict stack_nodes_;            // stack tuple -> node, likewise
    std::size_t element_count_ = 0;
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_function_;
};

int store_index_traverse(PyObject* self, visitproc visit, void* arg) {
    if (!nb::inst_ready(self)) return 0;
    if (int rc = nb::inst_ptr<PyStoreIndex>(self)->traverse(visit, arg)) return rc;
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int store_index_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<PyStoreIndex>(self)->drop_references();
    return 0;
}

PyType_Slot store_index_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(store_index_traverse)},
                                   {Py_tp_clear, reinterpret_cast<void*>(store_index_clear)},
                                   {0, nullptr}};

int frame_lasti(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFrame_GetLasti(frame);
#else
    return frame->f_lasti < 0 ? -1 : frame->f_lasti * 2;
#endif
}

void append_repr(std::string& out, PyObject* text) {
    nb::object r = nb::steal(PyObject_Repr(text));
    if (!r.is_valid()) throw nb::python_error();
    out += utf8_text(r.ptr());
}

// The text of str((co_filename, co_name, co_firstlineno, f_lineno, f_lasti, id(f_code))).
std::string frame_text(nb::handle frame) {
    if (!PyFrame_Check(frame.ptr())) throw nb::type_error("expected a frame");
    auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
    nb::object code_obj = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
    auto* code = reinterpret_cast<PyCodeObject*>(code_obj.ptr());
    std::string out = "(";
    append_repr(out, code->co_filename);
    out += ", ";
    append_repr(out, code->co_name);
    out += ", " + std::to_string(code->co_firstlineno) + ", ";
    const int line = PyFrame_GetLineNumber(f);
    out += line < 0 ? std::string("None") : std::to_string(line);
    out += ", " + std::to_string(frame_lasti(f)) + ", ";
    out += std::to_string(reinterpret_cast<std::uintptr_t>(code_obj.ptr())) + ")";
    return out;
}

nb::str py_frame_hash(nb::handle frame, nb::handle seed) {
    const unsigned long long s = PyLong_AsUnsignedLongLong(seed.ptr());
    if (s == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    const std::string hex = xxh64_hex(frame_text(frame), s);
    return nb::str(hex.data(), hex.size());
}

nb::tuple py_frame_key(nb::handle frame, nb::handle count) {
    if (!PyFrame_Check(frame.ptr())) throw nb::type_error("expected a frame");
    nb::object lasti = nb::steal(PyLong_FromLong(frame_lasti(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
    nb::object ident = nb::steal(PyLong_FromVoidPtr(frame.ptr()));
    return nb::make_tuple(nb::make_tuple(ident, count, lasti));
}

}  // namespace

void register_tracer(nb::module_& m) {
    nb::class_<PyStoreIndex>(m, "StoreIndex", nb::type_slots(store_index_slots),
                             "The scan store's entries by (object id, function stack), in map order.")
        .def(nb::init<>())
        .def("rebuild", &PyStoreIndex::rebuild, nb::arg("objects"), "Index the (object id, stack) -> state dict anew.")
        .def("add", &PyStoreIndex::add, nb::arg("object_id"), nb::arg("stack"), nb::arg("state"),
             "Index the state under a new key and return None; for a stored key return the stored state.")
        .def("replace", &PyStoreIndex::replace, nb::arg("object_id"), nb::arg("stack"), nb::arg("state"))
        .def("get", &PyStoreIndex::get, nb::arg("object_id"), nb::arg("stack"))
        .def("candidates", &PyStoreIndex::candidates, nb::arg("object_id"))
        .def("first", &PyStoreIndex::first, nb::arg("object_id"))
        .def("has", &PyStoreIndex::has, nb::arg("object_id"))
        .def("best", &PyStoreIndex::best, nb::arg("object_id"), nb::arg("stack"), nb::arg("kind").none(),
             nb::arg("fallback"),
             "Exact state, else the deepest whose stack is an element-wise prefix of `stack`, else (with\n"
             "`fallback`) the shallowest; only states of `kind` when given; ties to the first stored.")
        .def("last_with_function", &PyStoreIndex::last_with_function, nb::arg("func_name"),
             "The last stored state whose stack holds an element of the function `func_name` itself.")
        .def("__len__", &PyStoreIndex::size);

    nb::class_<UserCodeCache>(m, "UserCodeCache", "User-code decisions per code object.")
        .def(nb::init<>())
        .def("get", &UserCodeCache::get, nb::arg("frame"))
        .def("put", &UserCodeCache::put, nb::arg("frame"), nb::arg("decision"))
        .def("clear", &UserCodeCache::clear)
        .def("__len__", &UserCodeCache::size);

    m.def("frame_hash", &py_frame_hash, nb::arg("frame"), nb::arg("seed"),
          "Seeded XXH64 hex digest of str((co_filename, co_name, co_firstlineno, f_lineno, f_lasti, id(f_code))).");
    m.def("frame_key", &py_frame_key, nb::arg("frame"), nb::arg("count"), "((id(frame), count, frame.f_lasti),)");
}

}  // namespace vemo
