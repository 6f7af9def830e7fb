// Discovery plugins: the plugin contract, the wrapper that tracks a plugin's
// state, and the registry of registered and enabled plugins.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "device/device.hpp"
#include "device/discovery/discovery_types.hpp"

namespace qelt {

class QELTHardwareDiscoveryPlugin {
public:
    using Outcome = std::variant<std::vector<QELTDevice>, PluginError>;

    virtual ~QELTHardwareDiscoveryPlugin() = default;
    virtual Outcome discover(const SystemInfo& system_info) = 0;
};

// One plugin and its state. Shared by handle: the plugin object (and the
// library that provided it, when there is one) lives as long as the last
// handle.
class PluginWrapper {
public:
    // `library_handle` keeps the providing library open; its deleter closes it.
    explicit PluginWrapper(std::shared_ptr<QELTHardwareDiscoveryPlugin> plugin,
                           std::shared_ptr<void> library_handle = nullptr);

    // Discovering while the plugin runs, Ready afterwards whatever the outcome.
    QELTHardwareDiscoveryPlugin::Outcome discover(const SystemInfo& system_info) const;

    PluginState state() const;

private:
    struct Instance {
        mutable std::shared_mutex lock;
        // The plugin's code (its destructor included) lives in the library:
        // declared before the plugin, so the library stays open until the
        // plugin object has gone, whichever of the wrapper's parts goes last.
        std::shared_ptr<void> library;
        std::shared_ptr<QELTHardwareDiscoveryPlugin> plugin;
    };
    struct State {
        mutable std::mutex lock;
        PluginState value;
    };
    std::shared_ptr<Instance> plugin_instance_;
    std::shared_ptr<State> plugin_state_;
    std::shared_ptr<void> library_handle_;
};

class PluginRegistry {
public:
    PluginRegistry() = default;
    PluginRegistry(std::map<std::string, PluginWrapper> registered, std::set<std::string> enabled);

    // Runs every enabled plugin that has a wrapper, in name order; a failing
    // plugin is reported as a warning and skipped.
    std::vector<QELTDevice> discover_all(const SystemInfo& system_info) const;

private:
    struct Registered {
        mutable std::shared_mutex lock;
        std::map<std::string, PluginWrapper> plugins;
    };
    struct Enabled {
        mutable std::shared_mutex lock;
        std::set<std::string> names;
    };
    std::shared_ptr<Registered> registered_plugins_ = std::make_shared<Registered>();
    std::shared_ptr<Enabled> enabled_plugins_ = std::make_shared<Enabled>();
};

}  // namespace qelt
