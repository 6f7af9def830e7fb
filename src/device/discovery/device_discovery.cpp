#include "device/discovery/device_discovery.hpp"

#include <charconv>
#include <limits>

#include "core/log_facade.hpp"
#include "core/numeric.hpp"

namespace qelt {
namespace {

constexpr const char* kDiscoveryTarget = "qelt::device::discovery";

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    // A clock that went backwards reads as no time at all.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

QELTDeviceDiscovery::QELTDeviceDiscovery(DiscoveryConfig config, SystemInfo system_info, ProviderRegistry providers,
                                         PluginRegistry plugins, DiscoveryStats initial_stats, MonotonicClock clock)
    : discovery_config_(std::make_shared<const DiscoveryConfig>(config)),
      system_info_(std::make_shared<const SystemInfo>(std::move(system_info))),
      provider_registry_(std::make_shared<ProviderRegistry>(std::move(providers))),
      plugin_registry_(std::make_shared<Plugins>()),
      discovery_stats_(std::make_shared<Stats>()),
      device_cache_(std::make_shared<Cache>()),
      clock_(clock ? std::move(clock) : MonotonicClock(&std::chrono::steady_clock::now)) {
    plugin_registry_->registry = std::move(plugins);
    discovery_stats_->value = initial_stats;
}

QELTResult<std::vector<QELTDevice>> QELTDeviceDiscovery::discover_all() {
    const auto start = clock_();
    std::vector<QELTDevice> found;
    std::uint64_t categories_succeeded = 0;
    std::uint64_t plugin_sources = 0;

    const auto& cfg = *discovery_config_;
    const std::pair<DiscoveryCategory, bool> order[] = {
        {DiscoveryCategory::CPU, cfg.enable_cpu_discovery},
        {DiscoveryCategory::Memory, cfg.enable_memory_discovery},
        {DiscoveryCategory::Storage, cfg.enable_storage_discovery},
        {DiscoveryCategory::Network, cfg.enable_network_discovery},
        {DiscoveryCategory::GPU, cfg.enable_gpu_discovery},
        {DiscoveryCategory::USB, cfg.enable_usb_discovery},
    };
    for (const auto& [category, on] : order) {
        if (!on) continue;
        auto devices = discover_category(category);
        if (devices.ok()) {
            found.insert(found.end(), std::make_move_iterator(devices->begin()),
                         std::make_move_iterator(devices->end()));
            ++categories_succeeded;
        } else if (facade::enabled()) {
            facade::log(facade::Level::Warn, kDiscoveryTarget,
                        std::string(discovery_category_name(category)) + " discovery failed: " + devices.error().fmt());
        }
    }

    if (cfg.enable_plugin_discovery) {
        auto devices = discover_with_plugins();
        if (!devices.empty()) {
            found.insert(found.end(), std::make_move_iterator(devices.begin()), std::make_move_iterator(devices.end()));
            plugin_sources = 1;
        }
    }

    if (cfg.enable_mock_fallback && found.empty()) {
        facade::log(facade::Level::Info, kDiscoveryTarget, "No devices discovered, using mock fallback");
        found = mock_devices();
    }

    update_stats(clock_() - start, found.size(), categories_succeeded, plugin_sources);

    {
        std::lock_guard lk(device_cache_->lock);
        for (const auto& device : found) device_cache_->devices.insert_or_assign(device.id(), device);
    }
    return found;
}

QELTResult<std::vector<QELTDevice>> QELTDeviceDiscovery::discover_category(DiscoveryCategory category) {
    const auto start = clock_();
    auto devices = provider_registry_->discover_devices(category, *system_info_);
    const auto elapsed = whole_ms(clock_() - start);
    {
        std::lock_guard lk(discovery_stats_->lock);
        discovery_stats_->value.last_discovery_ms = elapsed;
    }
    // The devices are counted once, by the pass that returns them.
    return devices;
}

std::vector<QELTDevice> QELTDeviceDiscovery::discover_with_plugins() {
    std::shared_lock lk(plugin_registry_->lock);
    return plugin_registry_->registry.discover_all(*system_info_);
}

void QELTDeviceDiscovery::update_stats(std::chrono::nanoseconds duration, std::uint64_t devices_found,
                                       std::uint64_t categories_succeeded, std::uint64_t plugin_sources) {
    std::lock_guard lk(discovery_stats_->lock);
    auto& s = discovery_stats_->value;
    s.successful_discoveries = add_saturating(s.successful_discoveries, 1);
    s.total_discoveries = add_saturating(s.total_discoveries, 1);
    s.total_devices_found = add_saturating(s.total_devices_found, devices_found);
    const std::uint64_t ms = whole_ms(duration);
    s.last_discovery_ms = ms;
    const double n = static_cast<double>(s.total_discoveries);
    s.average_discovery_ms = (static_cast<double>(ms) + s.average_discovery_ms * (n - 1.0)) / n;
    s.last_pass_categories = categories_succeeded;
    s.last_pass_plugin_sources = plugin_sources;
}

DiscoveryStats QELTDeviceDiscovery::stats() const {
    std::lock_guard lk(discovery_stats_->lock);
    return discovery_stats_->value;
}

std::map<std::string, QELTDevice> QELTDeviceDiscovery::cached_devices() const {
    std::lock_guard lk(device_cache_->lock);
    return device_cache_->devices;
}

std::vector<QELTDevice> QELTDeviceDiscovery::mock_devices() const {
    const auto& cfg = *discovery_config_;
    const auto& info = *system_info_;
    const double memory_gib = static_cast<double>(info.total_memory_bytes) / 1073741824.0;
    std::vector<QELTDevice> devices;
    if (cfg.enable_cpu_discovery) {
        QELTDevice cpu("Mock CPU (" + std::to_string(info.cpu_cores) + " cores)", QELTDeviceType::CPU);
        QELTDeviceCapabilities caps;
        caps.compute_units = info.cpu_cores;
        caps.memory_gb = memory_gib;
        devices.push_back(cpu.with_capabilities(std::move(caps)));
    }
    if (cfg.enable_memory_discovery) {
        // to_chars, not printf: the process locale must not turn the point into a comma.
        char gib[64];
        const auto end = std::to_chars(gib, gib + sizeof gib, memory_gib, std::chars_format::fixed, 2).ptr;
        QELTDevice memory("Mock Memory (" + std::string(gib, end) + " GB)", QELTDeviceType::Memory);
        QELTDeviceCapabilities caps;
        caps.compute_units = 0;
        caps.memory_gb = memory_gib;
        devices.push_back(memory.with_capabilities(std::move(caps)));
    }
    if (cfg.enable_network_discovery) {
        QELTDevice loopback("Mock Loopback Interface", QELTDeviceType::Network);
        QELTDeviceCapabilities caps;
        caps.bandwidth_gbps = 1.0;
        devices.push_back(loopback.with_capabilities(std::move(caps)));
    }
    return devices;
}

}  // namespace qelt
