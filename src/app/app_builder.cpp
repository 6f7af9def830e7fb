#include "app/app_builder.hpp"

#include <memory>
#include <utility>

#include "app/lifecycle_observer.hpp"
#include "app/log_analytics.hpp"
#include "app/module_sorter.hpp"
#include "context/service_context.hpp"

namespace qelt {

QELTResult<QELTAppRuntime> QELTAppBuilder::build() {
    QELTAppBuilder taken = std::exchange(*this, QELTAppBuilder());

    QELTContextOptions options;
    if (!taken.config_paths_.empty())
        options.config_paths.emplace(taken.config_paths_.begin(), taken.config_paths_.end());
    options.log_config = std::move(taken.log_config_);
    auto context = QELTServiceContext::assemble(options);
    if (!context) return std::move(context).error();

    // The built-in modules come after the user's, unless priorities or
    // dependencies say otherwise.
    taken.modules_.push_back(ModuleSlot::sync(std::make_unique<QELTLogAnalyticsModule>()));
    taken.modules_.push_back(ModuleSlot::sync(std::make_unique<QELTLifecycleObserver>()));

    // On failure the context goes here, and with its last logger handle the
    // flush thread ends: a failed build leaves no thread behind.
    auto sorted = sort_modules(std::move(taken.modules_));
    if (!sorted) return std::move(sorted).error();

    return QELTAppRuntime(std::move(context).value(), std::move(sorted).value());
}

}  // namespace qelt
