/*
 * Converts between core errors and Python exceptions in both directions. to_py first hands back a
 * Python exception that a foreign error already carries. Otherwise an I/O error becomes the
 * matching OSError subclass from the table below, and every other kind becomes morvek.Error built
 * from the error's text. from_python goes the other way: it takes the pending exception, attaches
 * its traceback and classifies an OSError by class or errno. It then wraps the exception in a
 * PyForeign payload that owns the reference, so raise can later restore that same object with its
 * traceback.
 */
#include "errors.hpp"

#include <memory>
#include <string>

namespace _morvek::errors {
namespace {

using morvek_core::error::IoKind;
using morvek_core::error::Kind;

const char kErrorDoc[] =
    "A morvek error: a bad URL, codec or option, a message that cannot be encoded or "
    "decoded, or a closed channel. Operating-system errors are raised as OSError; errors "
    "from Python plugins propagate unchanged.";

// cls points at the interpreter's exception variable instead of holding its value, so the table
// can be filled statically and is read only when used.
struct KindClass {
  IoKind kind;
  PyObject** cls;
};

// The categories with a standard OSError subclass; the others are plain OSError.
const KindClass kIoClasses[] = {
    {IoKind::NotFound, &PyExc_FileNotFoundError},
    {IoKind::PermissionDenied, &PyExc_PermissionError},
    {IoKind::ConnectionRefused, &PyExc_ConnectionRefusedError},
    {IoKind::ConnectionReset, &PyExc_ConnectionResetError},
    {IoKind::ConnectionAborted, &PyExc_ConnectionAbortedError},
    {IoKind::BrokenPipe, &PyExc_BrokenPipeError},
    {IoKind::AlreadyExists, &PyExc_FileExistsError},
    {IoKind::WouldBlock, &PyExc_BlockingIOError},
    {IoKind::NotADirectory, &PyExc_NotADirectoryError},
    {IoKind::IsADirectory, &PyExc_IsADirectoryError},
    {IoKind::TimedOut, &PyExc_TimeoutError},
    {IoKind::Interrupted, &PyExc_InterruptedError},
    {IoKind::OutOfMemory, &PyExc_MemoryError},
};

// A linear scan; a kind missing from the table, Other included, gives plain OSError. For example,
// TimedOut gives TimeoutError.
PyObject* io_class(IoKind kind) {
  for (const KindClass& k : kIoClasses)
    if (k.kind == kind) return *k.cls;
  return PyExc_OSError;
}

// The category of an OSError raised by Python code: by its class, the most
// derived standard subclass first, else by its errno.
IoKind io_kind_of(PyObject* exc) {
  // MemoryError is not an OSError subclass, so its entry serves only the core-to-Python direction
  // and is skipped here; the first class in table order that matches wins.
  for (const KindClass& k : kIoClasses)
    if (*k.cls != PyExc_MemoryError && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(*k.cls)))
      return k.kind;
  // A failed attribute lookup leaves an exception pending, which the clear below removes.
  Ref err = Ref::steal(PyObject_GetAttrString(exc, "errno"));
  if (err && PyLong_Check(err.get())) {
    int overflow = 0;
    long code = PyLong_AsLongAndOverflow(err.get(), &overflow);
    // The bounds keep the later cast to int exact; zero, negative and huge values fall through to
    // Other.
    if (overflow == 0 && code > 0 && code < 100000) {
      return morvek_core::error::io_kind_of_errno(static_cast<int>(code));
    }
  }
  // Drops whatever the errno lookup or conversion may have left pending, so the caller's path sees
  // no stray exception.
  PyErr_Clear();
  return IoKind::Other;
}

// Invalid UTF-8 in the text becomes replacement characters instead of failing; the result is a new
// instance, or null with an exception set.
PyObject* make(PyObject* cls, const std::string& text) {
  Ref arg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!arg) return nullptr;
  return PyObject_CallOneArg(cls, arg.get());
}

// A borrowed pointer; null when the error has no foreign payload or its payload is not a
// PyForeign.
PyObject* foreign_exception(const Error& err) {
  if (!err.foreign()) return nullptr;
  auto* payload = dynamic_cast<const PyForeign*>(err.foreign().get());
  return payload != nullptr ? payload->exception() : nullptr;
}

}  // namespace

PyForeign::~PyForeign() { release(exc_); }

// The static is initialised only once, so a failed creation stays null for the rest of the
// process.
PyObject* error_type() {
  // Created once per process and shared by every module object made afterwards.
  static PyObject* type = PyErr_NewExceptionWithDoc("morvek.Error", kErrorDoc, PyExc_Exception, nullptr);
  if (type == nullptr && !PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
  return type;
}

PyObject* to_py(Error err) {
  if (PyObject* exc = foreign_exception(err)) {
    // The payload keeps its own reference, so the caller gets a fresh one.
    Py_INCREF(exc);
    return exc;
  }
  switch (err.kind()) {
    case Kind::Io:
      return make(io_class(err.io_kind()), err.to_string());
    case Kind::External:
      break;
    default:
      break;
  }
  PyObject* type = error_type();
  if (type == nullptr) return nullptr;
  return make(type, err.to_string());
}

PyObject* raise(Error err) {
  PyObject* exc = to_py(std::move(err));
  if (exc == nullptr) return nullptr;
  PyObject* tb = PyException_GetTraceback(exc);  // new reference or null
  // PyErr_Restore steals all three references: the new one to the type, the instance from to_py
  // and the traceback from the getter.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, tb);
  return nullptr;
}

int raise_int(Error err) {
  raise(std::move(err));
  return -1;
}

Error from_python() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    // Nothing pending: a plugin path failed without saying why.
    return Error::invalid("a Python plugin failed without an exception");
  }
  // Normalisation turns a lazily raised type and argument into an instance. The traceback is then
  // attached so that raise can restore it later.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  // The type and traceback references are released here; value's reference passes to the payload
  // below.
  Py_XDECREF(tb);
  Py_XDECREF(type);
  if (value == nullptr) return Error::invalid("a Python plugin failed without an exception");
  std::string text = str_of(value);
  // An exception with empty text, such as a bare KeyError(), is described by its type name.
  if (text.empty()) text = type_name(value);
  bool is_os = PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_OSError));
  IoKind kind = is_os ? io_kind_of(value) : IoKind::Other;
  std::shared_ptr<const PyForeign> payload;
  try {
    // If the allocation throws, PyForeign never took value, so its reference is dropped before
    // rethrowing.
    payload = std::make_shared<const PyForeign>(value);
  } catch (...) {
    Py_DECREF(value);
    throw;
  }
  if (is_os) return Error::io_foreign(kind, std::move(payload), std::move(text));
  return Error::external(std::move(payload), std::move(text));
}

}  // namespace _morvek::errors
