#include "device/discovery/provider_registry.hpp"

#include <algorithm>
#include <mutex>

#include "core/log_facade.hpp"

namespace qelt {

ProviderRegistry::ProviderRegistry(std::vector<std::shared_ptr<DeviceProvider>> providers) {
    device_providers_->list = std::move(providers);
}

std::vector<QELTDevice> ProviderRegistry::discover_devices(DiscoveryCategory category,
                                                           const SystemInfo& system_info) const {
    std::shared_lock lk(device_providers_->lock);
    std::vector<QELTDevice> found;
    for (const auto& provider : device_providers_->list) {
        const auto categories = provider->supported_categories();
        if (std::find(categories.begin(), categories.end(), category) == categories.end()) continue;
        if (!provider->is_available(system_info)) continue;
        auto outcome = provider->discover(system_info);
        if (auto* devices = std::get_if<std::vector<QELTDevice>>(&outcome)) {
            found.insert(found.end(), std::make_move_iterator(devices->begin()),
                         std::make_move_iterator(devices->end()));
        } else if (facade::enabled()) {
            facade::log(facade::Level::Warn, "qelt::device::discovery::providers",
                        "Provider " + provider->name() + " failed: " + std::get<std::string>(outcome));
        }
    }
    return found;
}

}  // namespace qelt
