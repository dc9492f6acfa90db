// Python side of the trace function: the object the interpreter's hook carries, its installation in
// the calling thread and the shim through which threads the traced script starts are hooked.
#include <nanobind/nanobind.h>

#include "vemo/trace_function.hpp"
#include "vemo/user_code_cache.hpp"

namespace nb = nanobind;

namespace vemo {

int TraceFunction::callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    return nb::inst_ptr<TraceFunction>(obj)->dispatch(frame, what, arg);
}

namespace {

int trace_function_traverse(PyObject* self, visitproc visit, void* arg) {
    if (!nb::inst_ready(self)) return 0;
    if (int rc = nb::inst_ptr<TraceFunction>(self)->traverse(visit, arg)) return rc;
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int trace_function_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<TraceFunction>(self)->drop_references();
    return 0;
}

PyType_Slot trace_function_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(trace_function_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(trace_function_clear)},
                                      {0, nullptr}};

// The cheapest hook there is: the interpreter's tracing mode with nothing behind it, the floor a
// trace function is measured against.
int noop_trace(PyObject*, PyFrameObject*, int, PyObject*) { return 0; }

}  // namespace

void register_trace_function(nb::module_& m) {
    nb::class_<TraceFunction>(m, "TraceFunction", nb::type_slots(trace_function_slots),
                              "The scanner's C trace hook; it calls the scanner's entry points for events with capture work.")
        .def(
            "__init__",
            [](TraceFunction* t, nb::handle scanner) {
                new (t) TraceFunction(scanner.ptr());
                // the user-code registry's decisions, kept across scans, when the scanner offers them
                nb::object lasting = nb::getattr(scanner, "_lasting_decisions", nb::none());
                if (nb::isinstance<UserCodeCache>(lasting))
                    t->use_lasting(lasting.ptr(), &nb::inst_ptr<UserCodeCache>(lasting)->decisions());
            },
            nb::arg("scanner"))
        .def(
            "install", [](nb::handle self) { nb::inst_ptr<TraceFunction>(self)->install(self.ptr()); },
            "Hook the calling thread.")
        .def("retire", &TraceFunction::retire, "Threads still hooked unhook themselves at their next event.")
        .def_prop_ro("retired", &TraceFunction::retired)
        .def(
            "thread_start",
            [](nb::handle self, nb::handle frame, nb::handle event, nb::handle arg) -> nb::object {
                // set through threading.settrace: the new thread's first call event comes here
                TraceFunction* t = nb::inst_ptr<TraceFunction>(self);
                if (t->retired()) {
                    PyEval_SetTrace(nullptr, nullptr);
                    return nb::none();
                }
                if (!PyFrame_Check(frame.ptr())) throw nb::type_error("expected a frame");
                t->install(self.ptr());
                if (t->dispatch(reinterpret_cast<PyFrameObject*>(frame.ptr()), PyTrace_CALL, arg.ptr()) != 0)
                    throw nb::python_error();
                return nb::borrow(self);
            },
            nb::arg("frame"), nb::arg("event"), nb::arg("arg").none())
        .def(
            "__call__",
            // a frame still marked when a sys.settrace hook comes back (a debugger restored) is left alone
            [](nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); }, nb::arg("frame"),
            nb::arg("event"), nb::arg("arg").none())
        .def_prop_ro("python_calls", [](const TraceFunction& t) {
            return nb::make_tuple(t.python_calls[0], t.python_calls[1], t.python_calls[2]);
        }, "Events that entered Python: (call, line, return).");

    m.def("install_noop_trace", [] { PyEval_SetTrace(&noop_trace, nullptr); },
          "Hook the calling thread with a trace function that does nothing (for benchmarks).");
}

}  // namespace vemo
