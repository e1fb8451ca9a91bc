// The module's classes _Channel, _Subscription, Periodic and Clock, the function
// _open, the module's execution slot and the conversion of seconds arguments.
#pragma once

#include <optional>

#include "py.hpp"

#include "clock.hpp"
#include "time.hpp"

namespace _morvek::api {

using morvek_core::time::Duration;

// Seconds to whole nanoseconds, a tie going to the even count; ValueError
// "invalid {name}: {seconds}" for negative, NaN, infinite or too large values.
std::optional<Duration> duration(const char* name, double seconds);

// The type objects (borrowed; created once per process), or null with an exception set.
PyTypeObject* channel_type();
PyTypeObject* subscription_type();
PyTypeObject* periodic_type();
PyTypeObject* clock_type();

// The clock of a Clock object, or null when `obj` is no Clock.
const morvek_core::clock::Clock* clock_of(PyObject* obj) noexcept;

// Fills a new module: __version__, Error, the classes and the functions, in order.
int module_exec(PyObject* module) noexcept(false);

}  // namespace _morvek::api
