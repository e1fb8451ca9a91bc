// Codecs and transports written in Python: register_codec and
// register_transport wrap Python factories as core factories, and the objects
// they return as core codecs and transports. Every call from the core into
// Python takes the interpreter lock first, on whatever thread it runs.
#pragma once

#include "py.hpp"

#include "message.hpp"

namespace _morvek::plugins {

// register_codec(name, factory) and register_transport(scheme, factory).
PyObject* register_codec(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* register_transport(PyObject* module, PyObject* args, PyObject* kwargs);

// A nameless Message object holding a copy of the packet.
PyObject* packet_to_py(const morvek_core::message::Packet& packet);

extern const char kRegisterCodecDoc[];
extern const char kRegisterTransportDoc[];

}  // namespace _morvek::plugins
