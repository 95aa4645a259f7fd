// SPDX-License-Identifier: Apache-2.0
// What the extension's parts share: raising the package's own exceptions.
#ifndef TARVIK_PYTHON_BINDINGS_H
#define TARVIK_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

#include <string>

namespace tarvik::python {

// Raises tarvik.errors.<kind>(message).
[[noreturn]] inline void raise(const char *kind, const std::string &message)
{
    pybind11::object type = pybind11::module_::import("tarvik.errors").attr(kind);
    PyErr_SetObject(type.ptr(), pybind11::str(message).ptr());
    throw pybind11::error_already_set();
}

// tarvik._core.LocalSimulator: the simulator in this process.
void bindLocalSimulator(pybind11::module_ &m);

}  // namespace tarvik::python

#endif
