// The import entry of the extension module.
#include "py/registration.hpp"

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "qelt", "Initialize the Python module", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// m_size 0 (not -1) makes CPython call the initialiser again for another
// interpreter, or after the module left sys.modules, instead of copying this
// one's module dict; the checks below then run.
PyInterpreterState* g_interpreter = nullptr;
// The module object, made once per process; an import after `del
// sys.modules["qelt"]` gets this same object back.
PyObject* g_module = nullptr;

}  // namespace

PyMODINIT_FUNC PyInit_qelt(void) {
    using namespace qelt::py;
    return guarded<PyObject*>(nullptr, []() -> PyObject* {
        // Type objects and process-wide state belong to one interpreter.
        PyInterpreterState* interp = PyInterpreterState_Get();
        if (g_interpreter && g_interpreter != interp)
            raise(PyExc_ImportError, "qelt supports only one interpreter per process");
        if (g_module) return Py_NewRef(g_module);
        Ref module(check(PyModule_Create(&g_module_def)));
        register_exit_hook();
        set_class_module(g_module_def.m_name);
        define_all_areas(type_registry());
        run_registration_table(module.get());
        g_interpreter = interp;
        g_module = Py_NewRef(module.get());
        return module.release();
    });
}
