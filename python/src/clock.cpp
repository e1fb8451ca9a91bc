// Clock: simulated time that a script advances, and that channels opened
// with `clock=` run on.
#include "api.hpp"

#include <string>
#include <utility>

#include "clock.hpp"
#include "errors.hpp"
#include "text.hpp"

namespace _morvek::api {
namespace {

using morvek_core::clock::Clock;

// Stays null until clock_type first makes the type, so before then clock_of returns null for every
// object.
PyTypeObject* g_clock = nullptr;

// ================================================================ Clock

Clock& clk(PyObject* self) { return core_of<Clock>(self); }

// Builds a Clock from an optional start in seconds, defaulting to 0.0. If Clock::create rejects
// the start, its error is raised and no object is made.
PyObject* clock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static const char* kw[] = {"start", nullptr};
    PyObject* o_start = nullptr;
    // The "|O" format makes start optional and accepted by keyword; o_start stays null when it is
    // left out.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Clock", const_cast<char**>(kw), &o_start)) return nullptr;
    double start = 0.0;
    if (o_start != nullptr && !seconds_arg(o_start, start)) return nullptr;
    auto made = Clock::create(start);
    if (!made.ok()) return errors::raise(std::move(made).error());
    return make_object<Clock>(type, std::move(made).value());
  });
}

// Shared body of advance and advance_to: `to` picks both the keyword name (t or dt) and which call
// the core clock receives.
PyObject* clock_advance_impl(PyObject* self, PyObject* args, PyObject* kwargs, bool to) {
  return entry([&]() -> PyObject* {
    static const char* kw_dt[] = {"dt", nullptr};
    static const char* kw_t[] = {"t", nullptr};
    PyObject* o = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, to ? "O:advance_to" : "O:advance",
                                     const_cast<char**>(to ? kw_t : kw_dt), &o))
      return nullptr;
    double secs = 0;
    if (!seconds_arg(o, secs)) return nullptr;
    // A local Clock, taken while the interpreter lock is still held, is what the lock-free call
    // below works on.
    Clock c = clk(self);
    // Ctrl-C (and any signal handler) runs between tasks, as between the slices
    // of a receive.
    const morvek_core::clock::Interrupt& interrupt = signal_interrupt();
    // The interpreter lock is released for the whole advance, so the sends that fall due can take
    // time without blocking other threads.
    auto st = without_gil([&] { return to ? c.advance_to(secs, interrupt) : c.advance(secs, interrupt); });
    if (!st.ok()) return errors::raise(std::move(st).error());
    // A failing status is raised first. Otherwise, an exception left set during the advance, such
    // as one from a signal handler reached through the interrupt, is still reported.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* clock_advance(PyObject* self, PyObject* args, PyObject* kwargs) {
  return clock_advance_impl(self, args, kwargs, false);
}
PyObject* clock_advance_to(PyObject* self, PyObject* args, PyObject* kwargs) {
  return clock_advance_impl(self, args, kwargs, true);
}

// now_ns counts whole nanoseconds, so 1500000000 gives 1.5 seconds. The double is exact only up to
// 2^53 nanoseconds.
double clock_now(PyObject* self) { return static_cast<double>(clk(self).now_ns()) * 1e-9; }

PyObject* clock_get_now(PyObject* self, void*) { return PyFloat_FromDouble(clock_now(self)); }

// An empty optional means nothing is scheduled and becomes None; otherwise the value is returned
// unchanged as a float.
PyObject* clock_get_next_due(PyObject* self, void*) {
  auto due = clk(self).next_due();
  if (!due) Py_RETURN_NONE;
  return PyFloat_FromDouble(*due);
}

// Gives text such as "Clock(now=1.5, pending=2)", with now written by append_plain and pending
// taken from pending().
PyObject* clock_repr(PyObject* self) {
  return entry([&]() -> PyObject* {
    std::string out = "Clock(now=";
    morvek_core::text::append_plain(out, clock_now(self));
    out += ", pending=" + std::to_string(clk(self).pending()) + ")";
    return text_to_py(out);
  });
}

void clock_dealloc(PyObject* self) { destroy<Clock>(self, false); }

// Casting through void(*)() lets the three-argument functions sit in the PyCFunction slot, and
// METH_KEYWORDS makes Python pass them kwargs. The all-null entry ends the table.
PyMethodDef kClockMethods[] = {
    {"advance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(clock_advance)),
     METH_VARARGS | METH_KEYWORDS, "advance($self, dt)\n--\n\nAdvance by `dt` seconds, sending everything due on the way."},
    {"advance_to", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(clock_advance_to)),
     METH_VARARGS | METH_KEYWORDS, "advance_to($self, t)\n--\n\nAdvance to `t` seconds, sending everything due on the way."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kClockGetSet[] = {
    {"now", clock_get_now, nullptr, "The current time, seconds.", nullptr},
    {"next_due", clock_get_next_due, nullptr, "When the next scheduled send is due, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kClockSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Clock(start=0.0)\n--\n\nSimulated time for synchronous simulation.\n\nChannels opened with "
                       "`clock=` run on it: `every()` sends and the paced\npackets of a message happen inside "
                       "`advance()`, in time order, and\nmessages are stamped with its time.")},
    {Py_tp_new, reinterpret_cast<void*>(clock_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(clock_dealloc)},
    {Py_tp_methods, kClockMethods},
    {Py_tp_getset, kClockGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(clock_repr)},
    {0, nullptr},
};

// Each instance is sized to hold a Holder<Clock>, and the immutable flag stops scripts from
// setting attributes on the type.
PyType_Spec kClockSpec = {"morvek.Clock", sizeof(Holder<Clock>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                          kClockSlots};

}  // namespace

// On the first call, type_once creates the type from kClockSpec and caches it in g_clock; later
// calls return the cached type.
PyTypeObject* clock_type() { return reinterpret_cast<PyTypeObject*>(type_once(g_clock, kClockSpec)); }

// Returns null for anything that is not a Clock or a subclass of it; otherwise it returns a
// pointer into the object's own Clock, which lives only as long as the object.
const Clock* clock_of(PyObject* obj) noexcept {
  if (g_clock == nullptr || !PyObject_TypeCheck(obj, g_clock)) return nullptr;
  return &clk(obj);
}

}  // namespace _morvek::api
