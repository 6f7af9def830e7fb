// What every embedded-interpreter test shares: one interpreter for the whole
// executable, with every area's classes defined, and the pending Python
// exception read back as text.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "py/toolkit.hpp"

namespace qelt::py {

// Registered once for the executable, in interpreter.cpp.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        Py_InitializeEx(0);
        define_all_areas(type_registry());
    }
    void TearDown() override { Py_FinalizeEx(); }
};

// The pending exception as "TypeName: message", cleared; "" when none.
inline std::string take_error() {
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    Ref text(PyObject_Str(value));
    out += ": ";
    out += text ? PyUnicode_AsUTF8(text.get()) : "?";
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

}  // namespace qelt::py
