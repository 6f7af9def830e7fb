#include "py/pch.hpp"
PyMODINIT_FUNC PyInit_qelt(void);
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "qelt", "Initialize the Python module", -1, nullptr};
PyMODINIT_FUNC PyInit_qelt(void) { return PyModule_Create(&def); }
