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
        set_class_module("qelt");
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
    std::string out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    Ref text(PyObject_Str(value));
    out += ": ";
    out += text ? PyUnicode_AsUTF8(text.get()) : "?";
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

// A fresh global namespace with the builtins, for running Python code
// against objects the test puts there.
class PyNamespace {
public:
    PyNamespace() : globals_(PyDict_New()) {
        Ref builtins(PyImport_ImportModule("builtins"));
        PyDict_SetItemString(globals_.get(), "__builtins__", builtins.get());
    }
    void set(const char* name, PyObject* value) { PyDict_SetItemString(globals_.get(), name, value); }
    PyObject* globals() const { return globals_.get(); }

    // The repr of the expression's value, or "TypeName: message" of what it raised.
    std::string eval(const char* expr) const {
        Ref r(PyRun_String(expr, Py_eval_input, globals(), globals()));
        if (!r) return take_error();
        Ref text(PyObject_Repr(r.get()));
        return PyUnicode_AsUTF8(text.get());
    }

private:
    Ref globals_;
};

}  // namespace qelt::py
