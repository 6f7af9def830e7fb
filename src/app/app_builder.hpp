// Assembles an application: configuration paths, modules and an optional log
// configuration in, a runtime with the built-in modules and a service
// context out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_runtime.hpp"
#include "app/module.hpp"
#include "core/error.hpp"
#include "log/log_config.hpp"
#include "observability/observability.hpp"

namespace qelt {

class QELTAppBuilder {
public:
    QELTAppBuilder() = default;
    QELTAppBuilder(QELTAppBuilder&&) noexcept = default;
    QELTAppBuilder& operator=(QELTAppBuilder&&) noexcept = default;

    void with_config(std::string path) { config_paths_.push_back(std::move(path)); }
    void with_logging(QELTLogConfig config) { log_config_ = std::move(config); }
    // Kept until `build`, which does not use it.
    void with_observability(QELTObservabilityConfig config) { observability_config_ = std::move(config); }
    void add_module(ModuleSlot slot) { modules_.push_back(std::move(slot)); }

    // Takes the builder's whole contents first, so the builder is empty
    // afterwards whether or not the build succeeds.
    QELTResult<QELTAppRuntime> build();

private:
    std::vector<ModuleSlot> modules_;
    std::vector<std::string> config_paths_;
    std::optional<QELTLogConfig> log_config_;
    std::optional<QELTObservabilityConfig> observability_config_;
};

}  // namespace qelt
