// The device discovery engine. One `discover_all` is one pass: providers per
// enabled category in a fixed order, then the enabled plugins, then (when the
// pass found nothing and the fallback is on) simulated devices; the pass is
// recorded in the statistics and every device found is cached by id.
//
// The engine is shared: several passes may run on it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "device/device.hpp"
#include "device/discovery/discovery_types.hpp"
#include "device/discovery/plugin_registry.hpp"
#include "device/discovery/provider_registry.hpp"

namespace qelt {

class QELTDeviceDiscovery {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` times the passes (the steady clock unless given).
    QELTDeviceDiscovery(DiscoveryConfig config, SystemInfo system_info, ProviderRegistry providers = {},
                        PluginRegistry plugins = {}, DiscoveryStats initial_stats = {}, MonotonicClock clock = {});
    virtual ~QELTDeviceDiscovery() = default;
    QELTDeviceDiscovery(const QELTDeviceDiscovery&) = delete;
    QELTDeviceDiscovery& operator=(const QELTDeviceDiscovery&) = delete;

    // Never fails: failing sources become warnings. Devices in the order
    // categories, plugins, simulated fallback.
    virtual QELTResult<std::vector<QELTDevice>> discover_all();
    QELTResult<std::vector<QELTDevice>> discover_category(DiscoveryCategory category);
    std::vector<QELTDevice> discover_with_plugins();
    void update_stats(std::chrono::nanoseconds duration, std::uint64_t devices_found,
                      std::uint64_t categories_succeeded, std::uint64_t plugin_sources);

    DiscoveryStats stats() const;
    // A copy of the cache, by device id.
    std::map<std::string, QELTDevice> cached_devices() const;

private:
    std::vector<QELTDevice> mock_devices() const;

    struct Stats {
        mutable std::mutex lock;
        DiscoveryStats value;
    };
    struct Cache {
        mutable std::mutex lock;
        std::map<std::string, QELTDevice> devices;
    };
    struct Plugins {
        mutable std::shared_mutex lock;
        PluginRegistry registry;
    };

    std::shared_ptr<const DiscoveryConfig> discovery_config_;
    std::shared_ptr<const SystemInfo> system_info_;
    std::shared_ptr<ProviderRegistry> provider_registry_;
    std::shared_ptr<Plugins> plugin_registry_;
    std::shared_ptr<Stats> discovery_stats_;
    std::shared_ptr<Cache> device_cache_;
    MonotonicClock clock_;
};

}  // namespace qelt
