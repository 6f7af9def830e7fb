#include "device/discovery/plugin_registry.hpp"

#include "core/log_facade.hpp"

namespace qelt {

PluginWrapper::PluginWrapper(std::shared_ptr<QELTHardwareDiscoveryPlugin> plugin, std::shared_ptr<void> library_handle)
    : plugin_instance_(std::make_shared<Instance>()),
      plugin_state_(std::make_shared<State>()),
      library_handle_(std::move(library_handle)) {
    plugin_instance_->library = library_handle_;
    plugin_instance_->plugin = std::move(plugin);
}

QELTHardwareDiscoveryPlugin::Outcome PluginWrapper::discover(const SystemInfo& system_info) const {
    {
        std::lock_guard lk(plugin_state_->lock);
        plugin_state_->value = {PluginState::Kind::Discovering, {}};
    }
    auto outcome = [&] {
        std::shared_lock lk(plugin_instance_->lock);
        return plugin_instance_->plugin->discover(system_info);
    }();
    {
        std::lock_guard lk(plugin_state_->lock);
        plugin_state_->value = {PluginState::Kind::Ready, {}};
    }
    return outcome;
}

PluginState PluginWrapper::state() const {
    std::lock_guard lk(plugin_state_->lock);
    return plugin_state_->value;
}

PluginRegistry::PluginRegistry(std::map<std::string, PluginWrapper> registered, std::set<std::string> enabled) {
    registered_plugins_->plugins = std::move(registered);
    enabled_plugins_->names = std::move(enabled);
}

std::vector<QELTDevice> PluginRegistry::discover_all(const SystemInfo& system_info) const {
    std::shared_lock enabled_lk(enabled_plugins_->lock);
    std::shared_lock registered_lk(registered_plugins_->lock);
    std::vector<QELTDevice> found;
    for (const auto& name : enabled_plugins_->names) {
        auto it = registered_plugins_->plugins.find(name);
        if (it == registered_plugins_->plugins.end()) continue;
        auto outcome = it->second.discover(system_info);
        if (auto* devices = std::get_if<std::vector<QELTDevice>>(&outcome)) {
            found.insert(found.end(), std::make_move_iterator(devices->begin()),
                         std::make_move_iterator(devices->end()));
        } else if (facade::enabled()) {
            facade::log(facade::Level::Warn, "qelt::device::discovery::plugins",
                        "Plugin " + name + " discovery failed: " + std::get<PluginError>(outcome).display());
        }
    }
    return found;
}

}  // namespace qelt
