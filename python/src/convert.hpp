// Conversions between Python objects and core values, fields, options and
// messages, and the Message class. All of it runs with the interpreter lock
// held and reports failure as a pending Python exception.
#pragma once

#include <optional>

#include "py.hpp"

#include "message.hpp"
#include "options.hpp"
#include "value.hpp"

namespace _morvek::convert {

using morvek_core::message::Fields;
using morvek_core::message::Packet;
using morvek_core::value::Array;
using morvek_core::value::Options;
using morvek_core::value::Value;
using CoreMessage = morvek_core::message::Message;

// --- values ---
PyObject* value_to_py(const Value& value);
PyObject* fields_to_py(const Fields& fields);
// A map inside a field value: fields_to_py with keys taken from a bounded table of
// interned names, shared by every record of that shape.
PyObject* record_to_py(const morvek_core::value::Map& record);
// `Message.fields`: fields_to_py, with each key made once per message name and field place.
PyObject* message_fields_to_py(const CoreMessage& message);
PyObject* options_to_py(const Options& options);
// The str of a message or field name (surrogate escapes for bytes that are not
// UTF-8), shared with earlier conversions of the same name.
PyObject* name_to_py(std::string_view name);
std::optional<Value> value_from_py(PyObject* obj);
std::optional<Fields> fields_from_py(PyObject* obj);
// A list or tuple: an I64 array, an F64 array or a list value.
std::optional<Value> sequence_from_py(PyObject* obj);
// -1: failed (exception set); 0: `obj` is no array; 1: `out` holds the array.
int array_from_py(PyObject* obj, Array& out);

// The message argument of send, every and update: a Message (then `fields` must
// be absent) or a name with optional fields. `fields` is absent when null or None.
std::optional<CoreMessage> message_arg(PyObject* message, PyObject* fields);

// --- the Message class ---
// The type object (borrowed; created once per process), or null with an exception set.
PyTypeObject* message_type();
// A new Message object owning `message`.
PyObject* message_to_py(CoreMessage message);
// A new Message object holding an empty message, and that message, for a receive
// to fill in place.
PyObject* new_message();
CoreMessage& message_slot(PyObject* obj) noexcept;
// The core message of a Message object, or null when `obj` is none.
const CoreMessage* message_of(PyObject* obj) noexcept;

}  // namespace _morvek::convert
