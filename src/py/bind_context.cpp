// QELTServiceContext: the default context of the current directory. Python
// reaches its file system, logger, configuration and registry, never its bus.
#include "config/config_manager.hpp"
#include "context/service_context.hpp"
#include "fs/file_system.hpp"
#include "observability/metrics_registry.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

QELTServiceContext make_context() {
    return unwrap(QELTServiceContext::new_default(), "Failed to create service context: ");
}

std::optional<QELTMetricsRegistry> metrics_registry(const QELTServiceContext& c) {
    if (!c.metrics_registry()) return std::nullopt;
    return *c.metrics_registry();  // a handle sharing the context's registry
}

constexpr const char* kDoc =
    "QELTServiceContext()\n--\n\n"
    "Service context handed to every module: the project file system, the logger, the configuration "
    "manager, the hook bus and an optional metrics registry.";

void define(TypeRegistry& reg) {
    reg.add(Class<QELTServiceContext>("QELTServiceContext", kDoc)
                .init<&make_context>()
                .method<&QELTServiceContext::fs>("fs($self)\n--\n\nThe project file system (a copy of its two roots).")
                .method<&QELTServiceContext::logger>(
                    "logger($self)\n--\n\nThe context's logger, sharing its queue and file.")
                .method<&QELTServiceContext::config>(
                    "config($self)\n--\n\nThe configuration manager, sharing the context's loaded "
                    "configuration.")
                .method<&metrics_registry>("metrics_registry($self)\n--\n\nThe metrics registry, or None.")
                .finish());
}

}  // namespace

QELT_PY_AREA(context, 50, define);

}  // namespace qelt::py
