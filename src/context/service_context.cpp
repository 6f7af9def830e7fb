#include "context/service_context.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "config/config_manager.hpp"
#include "fs/file_system.hpp"
#include "log/log_config.hpp"

namespace qelt {

QELTServiceContext::QELTServiceContext(std::shared_ptr<const QELTFileSystem> fs, QELTLogger logger,
                                       std::shared_ptr<QELTConfigManager> config, std::shared_ptr<QELTHookBus> hooks,
                                       std::shared_ptr<QELTMetricsRegistry> metrics_registry)
    : fs_(std::move(fs)),
      logger_(std::move(logger)),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      metrics_registry_(std::move(metrics_registry)) {}

QELTServiceContext QELTServiceContext::new_with(QELTFileSystem fs, QELTLogger logger, QELTConfigManager config,
                                                QELTHookBus hooks,
                                                std::shared_ptr<QELTMetricsRegistry> metrics_registry) {
    return QELTServiceContext(std::make_shared<const QELTFileSystem>(std::move(fs)), std::move(logger),
                              std::make_shared<QELTConfigManager>(std::move(config)),
                              std::make_shared<QELTHookBus>(std::move(hooks)), std::move(metrics_registry));
}

QELTResult<QELTServiceContext> QELTServiceContext::assemble(const QELTContextOptions& options) {
    // Unlike QELTConfigManager::new_default, a configuration that cannot be
    // read fails the context instead of leaving it to run on an empty store.
    QELTConfigManager manager;
    if (options.config_paths) {
        for (const auto& p : *options.config_paths) manager.add_file_source(p);
    } else {
        manager.add_default_file_sources();
    }
    manager.add_environment_source();
    if (auto loaded = manager.load(); !loaded) return std::move(loaded).error();

    const QELTConfig config = manager.config();

    auto root = QELTFileSystem::new_auto_root();
    if (!root) return std::move(root).error();
    const std::filesystem::path project_root = root->project_root();
    const std::string* data_root = config.find("fs.app_data_root");
    // An absolute value replaces the project root, by the usual join rule.
    QELTFileSystem fs(project_root, project_root / (data_root ? std::filesystem::path(*data_root) : ".qel"));

    auto logger = QELTLogger::create(options.log_config ? *options.log_config : QELTLogConfig::from_config(config), fs);
    if (!logger) return std::move(logger).error();

    return new_with(std::move(fs), std::move(logger).value(), std::move(manager), QELTHookBus{}, nullptr);
}

QELTResult<QELTServiceContext> QELTServiceContext::new_default() { return assemble({}); }

}  // namespace qelt
