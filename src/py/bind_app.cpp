// The Python module wrappers (records of a name, a criticality flag, a
// priority and dependency names) and the lifecycle runtime.
#include "app/app_runtime.hpp"
#include "app/python_module.hpp"
#include "context/service_context.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// ---- the four module record classes share their constructor and properties

template <class T>
T make_module(std::string name) {
    return T(QELTPythonModuleRecord(std::move(name)));
}

// A field of the record every module class holds.
template <class T, auto M>
auto record_get(const T& m) {
    return m.record.*M;
}
template <class T, auto M>
void record_set(T& m, typename detail::Field<decltype(M)>::Value value) {
    m.record.*M = std::move(value);
}

using R = QELTPythonModuleRecord;

template <class T>
PyTypeObject* module_class(const char* name, const char* doc) {
    return Class<T>(name, doc)
        .template init<&make_module<T>>()
        .template property<&record_get<T, &R::name>, &record_set<T, &R::name>>("name", "The module's name.")
        .template property<&record_get<T, &R::is_critical>, &record_set<T, &R::is_critical>>(
            "is_critical", "True when a failure of this module ends the run.")
        .template property<&record_get<T, &R::priority>, &record_set<T, &R::priority>>(
            "priority", "Signed 32-bit priority; among modules ready together, higher starts first.")
        .template property<&record_get<T, &R::dependencies>, &record_set<T, &R::dependencies>>(
            "dependencies", "Names of the modules this one depends on (a new list on every read).")
        .finish();
}

// ---- the runtime

void run(QELTAppRuntime& self) {
    auto outcome = self.run_once();
    if (!outcome.ok()) raise(PyExc_OSError, outcome.failure());
    unwrap(std::move(outcome.value()));
}

void define(TypeRegistry& reg) {
    reg.add(module_class<QELTPythonModule>(
        "QELTPythonModule",
        "QELTPythonModule(name)\n--\n\n"
        "Python-side description of a module: a name, a criticality flag, a priority and the names of "
        "the modules it depends on.\n\nA record only; no builder method accepts it."));
    reg.add(module_class<QELTPythonModuleAdapter>(
        "QELTPythonModuleAdapter",
        "QELTPythonModuleAdapter(name)\n--\n\n"
        "Adapter that takes a Python-described module into an application as an asynchronous module.\n\n"
        "The builder copies its name, criticality, priority and dependencies; its phases succeed at once "
        "and never call back into Python."));
    reg.add(module_class<QELTPythonServiceModule>(
        "QELTPythonServiceModule",
        "QELTPythonServiceModule(name)\n--\n\n"
        "Python-described synchronous service module.\n\n"
        "The builder copies its name, criticality, priority and dependencies; its phases succeed at once "
        "and never call back into Python."));
    reg.add(module_class<QELTPythonAsyncServiceModule>(
        "QELTPythonAsyncServiceModule",
        "QELTPythonAsyncServiceModule(name)\n--\n\n"
        "Python-described asynchronous service module.\n\n"
        "The builder copies its name, criticality, priority and dependencies; its phases succeed at once "
        "and never call back into Python."));
    reg.add(Class<QELTAppRuntime>("QELTAppRuntime",
                                  "Application runtime returned by QELTAppBuilder.build().\n\n"
                                  "Holds the service context and the modules in dependency order; run() takes them "
                                  "once through initialisation, start and shutdown.")
                .method<&run>("run($self)\n--\n\n")
                .method<&QELTAppRuntime::context>("get_context($self)\n--\n\n")
                .finish());
}

}  // namespace

QELT_PY_AREA(app_runtime, 70, define);

}  // namespace qelt::py
