#include "app/app_builder.hpp"

#include <memory>
#include <utility>

#include "app/lifecycle_observer.hpp"
#include "app/log_analytics.hpp"
#include "app/module_sorter.hpp"
#include "config/config_manager.hpp"
#include "core/service_context.hpp"
#include "fs/file_system.hpp"

#include <filesystem>
#include <system_error>

namespace qelt {
namespace {

// TEMPORARY: until the context offers one assembly for both callers.
QELTResult<QELTServiceContext> assemble_context(const std::vector<std::string>& paths,
                                                const std::optional<QELTLogConfig>& log_config) {
    QELTConfigManager manager;
    std::error_code ec;
    if (!paths.empty()) {
        for (const auto& p : paths) manager.add_file_source(p);
    } else if (const auto cwd = std::filesystem::current_path(ec); !ec) {
        for (const char* name : {"qel.yaml", "qel.yml", "qel.toml", "qel.json"})
            manager.add_file_source(cwd / "config" / name);
    }
    manager.add_environment_source();
    if (auto loaded = manager.load(); !loaded) return std::move(loaded).error();
    const QELTConfig config = manager.config();
    auto root = QELTFileSystem::new_auto_root();
    if (!root) return std::move(root).error();
    const std::filesystem::path project_root = root->project_root();
    const std::string* data_root = config.find("fs.app_data_root");
    QELTFileSystem fs(project_root, project_root / (data_root ? std::filesystem::path(*data_root) : ".qel"));
    auto logger = QELTLogger::create(log_config ? *log_config : QELTLogConfig::from_config(config), fs);
    if (!logger) return std::move(logger).error();
    return QELTServiceContext::new_with(std::move(fs), std::move(logger).value(), std::move(manager), QELTHookBus{},
                                        nullptr);
}

}  // namespace

QELTResult<QELTAppRuntime> QELTAppBuilder::build() {
    QELTAppBuilder taken = std::exchange(*this, QELTAppBuilder());

    auto context = assemble_context(taken.config_paths_, taken.log_config_);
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
