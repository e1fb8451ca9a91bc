// The exception type morvek.Error and the one road from a core Error to a Python
// exception, and back for exceptions raised inside Python plugins.
#pragma once

#include "py.hpp"

#include "error.hpp"

namespace _morvek::errors {

using morvek_core::Error;

// The exception type morvek.Error (borrowed; created once per process). Null with
// an exception set if it could not be created.
PyObject* error_type();

// The exception instance for a core error (a new reference), or null with an
// exception set when even that cannot be made. A foreign error that holds a
// Python exception gives that very object back.
PyObject* to_py(Error err);
// Raises the exception of `to_py`, with its traceback for a foreign one. Returns null.
PyObject* raise(Error err);
// `to_py` for setters and other entry points that answer -1.
int raise_int(Error err);

// The pending Python exception as a core error that carries it (a foreign error,
// or an operating-system error wrapping it for OSError). Clears the exception.
Error from_python();

// The payload that keeps a Python exception inside a core error. Its text is made
// once, when the error is made, so showing the error never needs the lock.
class PyForeign final : public morvek_core::error::Foreign {
 public:
  explicit PyForeign(PyObject* exception) noexcept : exc_(exception) {}
  ~PyForeign() override;
  PyObject* exception() const noexcept { return exc_; }

 private:
  PyObject* exc_;  // owned
};

}  // namespace _morvek::errors
