// QELTAppBuilder: the one way to obtain a runtime.
#include "app/app_builder.hpp"
#include "app/python_module.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

QELTAppRuntime build(QELTAppBuilder& b) { return unwrap(b.build()); }

// Module arguments are converted (copied) before anything is appended, so a
// wrong element leaves the builder unchanged.
template <class M>
ModuleSlot slot_of(M module) {
    if constexpr (std::is_same_v<M, QELTPythonServiceModule>)
        return ModuleSlot::sync(std::make_unique<M>(std::move(module)));
    else
        return ModuleSlot::async(std::make_unique<M>(std::move(module)));
}

// `Alias` tells apart two methods doing the same (a function is bound once).
template <class M, int Alias = 0>
void with_one(QELTAppBuilder& b, M module) {
    b.add_module(slot_of(std::move(module)));
}

template <class M>
void with_many(QELTAppBuilder& b, std::vector<M> modules) {
    for (auto& m : modules) b.add_module(slot_of(std::move(m)));
}

constexpr const char* kDoc =
    "QELTAppBuilder()\n--\n\n"
    "The public-facing application builder.\n\n"
    "Collects configuration file paths, modules and an optional log configuration; `build` loads the "
    "configuration, creates the file system, the logger, the hook bus and the service context, adds the "
    "built-in log-analytics and lifecycle-observer modules, orders every module by its dependencies and "
    "priority, and returns a QELTAppRuntime. Every method returns None; `build` leaves the builder empty.";

void define(TypeRegistry& reg) {
    reg.add(
        Class<QELTAppBuilder>("QELTAppBuilder", kDoc)
            .init<>()
            .method<&QELTAppBuilder::with_config>(
                "with_config($self, config_path)\n--\n\n"
                "Adds a configuration file; any call replaces the four default files.")
            .method<&QELTAppBuilder::with_logging>("with_logging($self, logging_config)\n--\n\n"
                                                   "Uses a copy of this log configuration instead of the log.* keys.")
            .method<&QELTAppBuilder::with_observability>("with_observability($self, observability_config)\n--\n\n"
                                                         "Stores a copy of the observability configuration.")
            .method<&build>("build($self)\n--\n\n"
                            "Builds the application and returns its QELTAppRuntime; empties the builder.")
            .method<&with_one<QELTPythonServiceModule>>("with_module($self, module)\n--\n\n"
                                                        "Adds a synchronous module.")
            .method<&with_one<QELTPythonModuleAdapter>>("with_python_module($self, module)\n--\n\n"
                                                        "Adds a module adapter (asynchronous).")
            .method<&with_one<QELTPythonAsyncServiceModule>>("with_async_module($self, module)\n--\n\n"
                                                             "Adds an asynchronous module.")
            .method<&with_one<QELTPythonModuleAdapter, 1>>("with_qel_module($self, module)\n--\n\n"
                                                           "Adds a module adapter (asynchronous).")
            .method<&with_many<QELTPythonServiceModule>>("with_modules($self, modules)\n--\n\n"
                                                         "Adds synchronous modules, in sequence order.")
            .method<&with_many<QELTPythonAsyncServiceModule>>("with_async_modules($self, modules)\n--\n\n"
                                                              "Adds asynchronous modules, in sequence order.")
            .method<&with_many<QELTPythonModuleAdapter>>("with_qel_modules($self, modules)\n--\n\n"
                                                         "Adds module adapters, in sequence order.")
            .finish());
}

}  // namespace

QELT_PY_AREA(builder, 80, define);

}  // namespace qelt::py
