// What every module phase and every hook handler receives: the project file
// system, the logger, the configuration manager, the hook bus and an optional
// metrics registry. A copy shares all of them with the original (the file
// system never changes after it is built, so sharing it equals copying it).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "hooks/hook_bus.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"

namespace qelt {

class QELTFileSystem;
class QELTConfigManager;
class QELTMetricsRegistry;

// How `QELTServiceContext::assemble` finds its configuration: the given
// files (else config/qel.{yaml,yml,toml,json}), then the environment; and the
// log configuration to use instead of the log.* keys.
struct QELTContextOptions {
    std::optional<std::vector<std::filesystem::path>> config_paths;
    std::optional<QELTLogConfig> log_config;
};

class QELTServiceContext {
public:
    // Assembles a context from its parts; the logger handle, the manager and
    // the bus become shared parts of this context and its copies.
    static QELTServiceContext new_with(QELTFileSystem fs, QELTLogger logger, QELTConfigManager config,
                                       QELTHookBus hooks,
                                       std::shared_ptr<QELTMetricsRegistry> metrics_registry = nullptr);

    // The current directory as project root, the default configuration
    // sources (config/qel.{yaml,yml,toml,json} and the environment), the
    // application-data root from `fs.app_data_root` (default ".qel"), a logger
    // configured from the loaded store, an empty bus and no registry.
    // Fails when the working directory cannot be read (Other "detect project
    // root failed: ...") or when a configuration file cannot be read (Io).
    static QELTResult<QELTServiceContext> new_default();

    // What the application builder and `new_default` share: load the
    // configuration, compute the two roots, start a logger, make an empty bus.
    static QELTResult<QELTServiceContext> assemble(const QELTContextOptions& options);

    const QELTFileSystem& fs() const { return *fs_; }
    const QELTLogger& logger() const { return logger_; }
    const QELTConfigManager& config() const { return *config_; }

    // The bus has its own lock, so registering through a shared (or const)
    // context is safe.
    QELTHookBus& hooks() const { return *hooks_; }
    const std::shared_ptr<QELTHookBus>& hooks_shared() const { return hooks_; }

    // Absent in every context the system builds.
    const std::shared_ptr<QELTMetricsRegistry>& metrics_registry() const { return metrics_registry_; }

private:
    QELTServiceContext(std::shared_ptr<const QELTFileSystem> fs, QELTLogger logger,
                       std::shared_ptr<QELTConfigManager> config, std::shared_ptr<QELTHookBus> hooks,
                       std::shared_ptr<QELTMetricsRegistry> metrics_registry);

    std::shared_ptr<const QELTFileSystem> fs_;
    QELTLogger logger_;
    std::shared_ptr<QELTConfigManager> config_;
    std::shared_ptr<QELTHookBus> hooks_;
    std::shared_ptr<QELTMetricsRegistry> metrics_registry_;
};

}  // namespace qelt
