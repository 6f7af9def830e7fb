// The Python module wrappers (records of a name, a criticality flag, a
// priority and dependency names) and the lifecycle runtime.
#include "app/app_runtime.hpp"
#include "app/python_module.hpp"
#include "core/service_context.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// ---- the four module record classes share their constructor and properties

template <class T>
T make_module(std::string name) {
    return T(QELTPythonModuleRecord(std::move(name)));
}

template <class T>
std::string get_name(const T& m) {
    return m.record.name;
}
template <class T>
void set_name(T& m, std::string name) {
    m.record.name = std::move(name);
}
template <class T>
bool get_is_critical(const T& m) {
    return m.record.is_critical;
}
template <class T>
void set_is_critical(T& m, bool critical) {
    m.record.is_critical = critical;
}
template <class T>
std::int32_t get_priority(const T& m) {
    return m.record.priority;
}
template <class T>
void set_priority(T& m, std::int32_t priority) {
    m.record.priority = priority;
}
template <class T>
std::vector<std::string> get_dependencies(const T& m) {
    return m.record.dependencies;
}
template <class T>
void set_dependencies(T& m, std::vector<std::string> deps) {
    m.record.dependencies = std::move(deps);
}

template <class T>
PyTypeObject* module_class(const char* name, const char* doc) {
    return Class<T>(name, doc)
        .template init<&make_module<T>>()
        .template property<&get_name<T>, &set_name<T>>("name", "The module's name.")
        .template property<&get_is_critical<T>, &set_is_critical<T>>("is_critical",
                                                                     "True when a failure of this module ends the run.")
        .template property<&get_priority<T>, &set_priority<T>>(
            "priority", "Signed 32-bit priority; among modules ready together, higher starts first.")
        .template property<&get_dependencies<T>, &set_dependencies<T>>(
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
