// Category providers and the ordered list the engine asks them from.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "device/device.hpp"
#include "device/discovery/discovery_types.hpp"

namespace qelt {

// A source of devices for some discovery categories.
class DeviceProvider {
public:
    using Outcome = std::variant<std::vector<QELTDevice>, std::string>;  // devices, or a failure text

    virtual ~DeviceProvider() = default;

    // Used only in the failure warning.
    virtual std::string name() const = 0;
    virtual std::vector<DiscoveryCategory> supported_categories() const = 0;
    virtual Outcome discover(const SystemInfo& system_info) = 0;
    virtual bool is_available(const SystemInfo& system_info) const = 0;
};

class ProviderRegistry {
public:
    ProviderRegistry() = default;
    explicit ProviderRegistry(std::vector<std::shared_ptr<DeviceProvider>> providers);

    // Asks every provider that serves `category` and is available, one after
    // another in list order. A failing provider is reported as a warning and
    // skipped.
    std::vector<QELTDevice> discover_devices(DiscoveryCategory category, const SystemInfo& system_info) const;

private:
    struct Providers {
        mutable std::shared_mutex lock;
        std::vector<std::shared_ptr<DeviceProvider>> list;
    };
    std::shared_ptr<Providers> device_providers_ = std::make_shared<Providers>();
};

}  // namespace qelt
