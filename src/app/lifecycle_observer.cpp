#include "app/lifecycle_observer.hpp"

#include <utility>

#include "context/service_context.hpp"
#include "core/text.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"

namespace qelt {

std::string QELTLifecycleObserver::line_for(std::string_view kind_name, const QELTHookEvent& event) {
    std::string line = "kind=";
    line += kind_name;
    line += " module=";
    line += event.module ? std::string_view(*event.module) : kNoPhaseName;
    line += " phase=";
    line += module_phase_name(event.phase);
    return line;
}

QELTStatus QELTLifecycleObserver::init(QELTServiceContext& context) {
    registration_.once(context.hooks_shared(), [](QELTHookBus& hooks) {
        for (QELTHookKind kind : kAllHookKinds) {
            std::string_view kind_name = hook_kind_name(kind);
            hooks.register_handler(
                kind, "qel.lifecycle." + ascii_lower(kind_name),
                [kind_name](const QELTServiceContext& ctx, const QELTHookEvent& event) -> QELTStatus {
                    // A logging failure must not fail the emission.
                    (void)ctx.logger().log_message(QELTLogLevel::Info, "QELT.Lifecycle", line_for(kind_name, event));
                    return {};
                });
        }
    });
    return {};
}

}  // namespace qelt
