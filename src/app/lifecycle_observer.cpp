#include "app/lifecycle_observer.hpp"

#include <cctype>
#include <utility>

#include "core/service_context.hpp"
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
    const auto& bus = context.hooks_shared();
    if (registered_on_.lock() == bus) return {};
    QELTHookBus& hooks = context.hooks();
    for (QELTHookKind kind : kAllHookKinds) {
        std::string_view kind_name = hook_kind_name(kind);
        std::string identifier = "qel.lifecycle.";
        for (char c : kind_name) identifier += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        hooks.register_handler(
            kind, std::move(identifier),
            [kind_name](const QELTServiceContext& ctx, const QELTHookEvent& event) -> QELTStatus {
                // A logging failure must not fail the emission.
                (void)ctx.logger().log_message(QELTLogLevel::Info, "QELT.Lifecycle",
                                               line_for(kind_name, event));
                return {};
            });
    }
    registered_on_ = bus;
    return {};
}

}  // namespace qelt
